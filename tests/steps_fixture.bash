# A script built on scripts/steps.bash, for test_tools to stop at any
# moment: bash steps_fixture.bash SCRIPTS MODE
#   boundaries: steps start and end one after another, some left running
#               in the background, so that a stop lands on every moment
#               of a step's life;
#   ended:      starts a step that ends at once, prints its number and
#               waits (read) without finishing it, so that its number is
#               free to be taken by another process.
set -euo pipefail
source "$1/steps.bash"
case $2 in
boundaries)
  for round in 1 2 3 4 5 6 7 8; do
    run sh -c 'exit 0'
    start sleep 100
    run true
  done
  run sleep 100
  ;;
ended)
  start true
  echo "$started"
  read -r _
  ;;
esac

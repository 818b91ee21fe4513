/*
 * Sets up TLS 1.2 on peer_socket once the connection exists. setup_tls names the credential files,
 * and load_credentials fills one credential set for the chosen TLS role. create_session ties that
 * set and a fixed priority list to a new session. run_handshake then completes the handshake or
 * ends the process. Each peer certificate is checked against the other side's own .pem as its only
 * anchor, with no host name involved.
 */
#include <cstdio>
#include <cstring>
#include <gnutls/x509.h>
#include <string>

#include "fail.h"
#include "state.h"

// Allows only TLS 1.2 with AES-256-GCM and DHE-RSA or ECDHE-RSA key exchange; a peer offering
// anything else fails the handshake.
static const char PRIORITY[] =
    "NONE:+VERS-TLS1.2:+AES-256-GCM:+DHE-RSA:+ECDHE-RSA:+SHA384:+AEAD:"
    "+CTYPE-SRV-X509:+SIGN-RSA-SHA512:+COMP-NULL:+GROUP-ALL";
static_assert(sizeof PRIORITY - 1 == 119, "the priority string is fixed");

struct credential_files {
    std::string certificate;
    std::string key;
};

// Base names are used in full, whatever their length: a cut name would open
// another file than the one the user named.
static credential_files name_files(const char* base_name)
{
    // The base name "potato" becomes potato.pem for the certificate and potato.key for the private
    // key.
    return {std::string(base_name) + ".pem", std::string(base_name) + ".key"};
}

static void load_key_pair(const credential_files& files)
{
    if (gnutls_certificate_set_x509_key_file(x509_creds,
            files.certificate.c_str(), files.key.c_str(),
            GNUTLS_X509_FMT_PEM) != 0)
        fail_tls_line("gnutls_certificate_set_x509_key_file() failed");
}

// The peer's own certificate is the only trust anchor, so the file must
// hold exactly one.
static void load_trust_file(const credential_files& files)
{
    if (gnutls_certificate_set_x509_trust_file(x509_creds,
            files.certificate.c_str(), GNUTLS_X509_FMT_PEM) != 1)
        fail_tls_line("gnutls_certificate_set_x509_trust_file() failed");
}

static void load_credentials(const credential_files& server,
                             const credential_files& client,
                             bool client_authentication)
{
    if (gnutls_global_init() != 0)
        fail_tls_text("failed gnutls_global_init()\r\n");
    if (gnutls_certificate_allocate_credentials(&x509_creds) != 0)
        fail_tls_text("gnutls_certificate_allocate_credentials() failed\r\n");
    // Each side loads its own key only where its role needs it and trusts the other side's .pem. A
    // TLS server always presents its key pair and checks a client certificate only with client
    // authentication. A TLS client sends its key pair only with client authentication and always
    // checks the server's certificate.
    if (mode_bits & MODE_TLS_SERVER) {
        load_key_pair(server);
        if (client_authentication)
            load_trust_file(client);
    } else {
        if (client_authentication)
            load_key_pair(client);
        load_trust_file(server);
    }
}

static void create_session(bool client_authentication)
{
    bool server = mode_bits & MODE_TLS_SERVER;
    if (gnutls_init(&tls_session, server ? GNUTLS_SERVER : GNUTLS_CLIENT) != 0)
        fail_tls_text("gnutls_init() failed\r\n");
    if (gnutls_priority_set_direct(tls_session, PRIORITY, nullptr) != 0)
        fail_tls_line("gnutls_priority_set_direct() failed");
    if (gnutls_credentials_set(tls_session, GNUTLS_CRD_CERTIFICATE,
                               x509_creds) != 0)
        fail_tls_line("gnutls_credentials_set() failed");
    // With client authentication the server demands a certificate, so a client that was given "-"
    // fails the handshake.
    if (server && client_authentication) {
        gnutls_certificate_server_set_request(tls_session, GNUTLS_CERT_REQUIRE);
        // An empty list of authority names: the client has one certificate.
        gnutls_certificate_send_x509_rdn_sequence(tls_session, 1);
    }
    // No host name: the peer is known by its certificate, not by a name.
    gnutls_session_set_verify_cert(tls_session, nullptr,
                                   GNUTLS_VERIFY_DISABLE_CA_SIGN);
    // The same descriptor serves for both receiving and sending.
    gnutls_transport_set_int2(tls_session, peer_socket, peer_socket);
}

[[noreturn]] static void fail_handshake(int result)
{
    printf("handshake failed %s\r\n", tls_error_name(result));
    // For a failed certificate check, the library's status text is printed and the process ends
    // there with code 1; any other error ends after its one line.
    if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_certificate_type_t type = gnutls_certificate_type_get(tls_session);
        unsigned status = gnutls_session_get_verify_cert_status(tls_session);
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, type, &text, 0)
            != 0)
            fail_tls_line("gnutls_certificate_verification_status_print() failed");
        fail_tls_line(reinterpret_cast<const char*>(text.data));
    }
    end_process(1);
}

static void run_handshake()
{
    int result;
    do {
        result = gnutls_handshake(tls_session);
    } while (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED);
    if (result < 0)
        fail_handshake(result);
}

void setup_tls(const char* server_name, const char* client_name)
{
    bool client_authentication = strcmp(client_name, "-") != 0;
    credential_files server = name_files(server_name);
    credential_files client;
    // With "-" the client names stay empty, and load_credentials never reads them.
    if (client_authentication)
        client = name_files(client_name);
    load_credentials(server, client, client_authentication);
    create_session(client_authentication);
    run_handshake();
}

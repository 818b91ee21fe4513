"""What ferrycat prints while it moves a file: the lines one by one, and the
whole standard output that each side of a transfer leaves."""
from harness import HANDSHAKEN


def expecting(size):
    return b"Expecting %d bytes...\r\n" % size


UNKNOWN_SIZE = b"Receiving a file of unknown size...\r\n"


def completed_receiving(size):
    return b"Completed recieving the file, got all %d bytes\r\n" % size


def completed_sending(size):
    return b"Completed sending the file, sent all %d bytes\r\n" % size


def got_eof(total):
    return b"Got EOF from peer. Received %d bytes total\r\n" % total


def receiver_announcement(size):
    """The receiver's output once it has read the size word; a size of 0
    is a sender that does not say."""
    return HANDSHAKEN + (UNKNOWN_SIZE if size == 0 else expecting(size))


def receiver_output(size):
    """The receiver's output for a whole file of SIZE bytes."""
    if size == 0:
        return receiver_announcement(0) + got_eof(0)
    return receiver_announcement(size) + completed_receiving(size)


def sender_output(size):
    """The sender's output for a whole file of SIZE bytes."""
    return HANDSHAKEN + completed_sending(size)

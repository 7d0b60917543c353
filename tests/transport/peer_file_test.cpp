/*
 * Runs a Peer against a real loopback socket to check how it streams a platform::ServedFile after
 * its queued text, either by sendfile or by copying through its buffer. Connection builds the
 * listener, the test::RawConnection client and the accepted Peer. Each test moves an open file
 * into the peer and calls flush until its output drains or it fails. A separate thread reads what
 * the client received, so the socket does not stay full.
 */
#include "transport/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/served_file.h"
#include "tests/support/http_client.h"
#include "tests/transport/transport_rig.h"

namespace pimlet::win {
namespace {

// A peer on the server side of a loopback connection and the client that reads it.
struct Connection {
  // The listener binds port 0 so the system picks a free port; accept_peer is retried up to 5000
  // times with a yield, because a call can return without a connection.
  Connection() {
    listener = platform::tcp_socket();
    EXPECT_TRUE(platform::bind_loopback(listener, 0));
    EXPECT_TRUE(platform::listen_on(listener, 4));
    client = std::make_unique<test::RawConnection>(platform::local_port(listener));
    for (int i = 0; i < 5000; ++i) {
      auto accepted = platform::accept_peer(listener);
      if (accepted.status == platform::IoStatus::ok) {
        peer = std::make_unique<Peer>(std::move(accepted.socket), 1, 0.0, &counters);
        return;
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "no connection";
  }
  // counters is declared before peer, so it is destroyed after the Peer that was given its
  // address.
  TransportCounters counters;
  platform::Socket listener;
  std::unique_ptr<test::RawConnection> client;
  std::unique_ptr<Peer> peer;
};

TEST(PeerFile, FileBytesFollowTheHeadOrTheReplyEndsShort) {
  test::TempDir dir;
  const std::string content = test::patterned_bytes(1300000);  // several chunks, more than a socket holds
  const struct {
    const char* name;
    bool by_copy;
    std::size_t cut_to;  // the file is cut to this size after it was opened; npos keeps it whole
  } cases[] = {
      {"sendfile", false, std::string::npos}, {"through the buffer", true, std::string::npos},
      {"sendfile, cut short", false, 700000}, {"through the buffer, cut short", true, 700000},
      {"sendfile, emptied", false, 0},
  };
  for (const auto& c : cases) {
    // The file is written anew for each row because an earlier row cut it short.
    dir.write("file.bin", content);
    Connection connection;
    ASSERT_TRUE(connection.peer) << c.name;
    auto file = platform::ServedFile::open_regular(dir.path() / "file.bin");
    ASSERT_TRUE(file) << c.name;
    Peer& peer = *connection.peer;
    peer.file = std::move(*file);
    peer.file_by_copy = c.by_copy;
    // This text is queued before any file byte, so in every row the client must see it first.
    peer.enqueue("HEAD\r\n");
    // Cutting the file after open_regular leaves the peer fewer bytes than it opened; a cut row
    // expects failed to be set and the received bytes to end at the cut, 700000 or 0.
    if (c.cut_to != std::string::npos) std::filesystem::resize_file(dir.path() / "file.bin", c.cut_to);
    test::RawConnection::Received received;
    std::thread reader([&] { received = connection.client->read_until_close(10000); });
    const bool cut = c.cut_to != std::string::npos;
    // Up to a million flushes, yielding whenever the socket is full so the reader thread can drain
    // it; the loop ends once has_output turns false or failed is set.
    for (int i = 0; i < 1000000 && peer.has_output() && !peer.failed; ++i) {
      peer.flush(1.0);
      if (peer.write_blocked) std::this_thread::yield();
    }
    EXPECT_EQ(peer.failed, cut) << c.name;
    const bool left_output = peer.has_output();
    if (!cut) {
      EXPECT_FALSE(peer.file.is_open()) << c.name;  // a finished file is let go at once
    }
    // Destroying the Peer closes its socket, which lets read_until_close on the reader thread
    // return.
    connection.peer.reset();
    reader.join();
    EXPECT_TRUE(received.closed) << c.name;
    if (cut) {
      EXPECT_TRUE(left_output) << c.name;
      EXPECT_EQ(received.bytes, "HEAD\r\n" + content.substr(0, c.cut_to)) << c.name << " " << received.bytes.size();
    } else {
      // EXPECT_TRUE with the size in the message prints only a length, not 1.3 MB of bytes, when
      // the bytes differ.
      EXPECT_TRUE(received.bytes == "HEAD\r\n" + content) << c.name << " " << received.bytes.size();
    }
  }
}

// A client that went away while the file was sent fails the peer; the process gets no SIGPIPE.
TEST(PeerFile, GonePeerFailsWithoutASignal) {
  test::TempDir dir;
  dir.write("file.bin", test::patterned_bytes(1300000));
  for (const bool by_copy : {false, true}) {
    Connection connection;
    ASSERT_TRUE(connection.peer);
    Peer& peer = *connection.peer;
    peer.file = std::move(*platform::ServedFile::open_regular(dir.path() / "file.bin"));
    peer.file_by_copy = by_copy;
    // The client is closed before the first flush, so writes reach a socket whose other end is
    // gone; both ways of sending must end with failed set.
    connection.client.reset();
    for (int i = 0; i < 1000000 && peer.has_output() && !peer.failed; ++i) {
      peer.flush(1.0);
      if (peer.write_blocked) std::this_thread::yield();
    }
    EXPECT_TRUE(peer.failed) << by_copy;
  }
}

}  // namespace
}  // namespace pimlet::win

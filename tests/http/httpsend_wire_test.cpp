#include "http/httpsend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/peer.h"
#include "common/temphome.h"
#include "http/httplog.h"
#include "http/urlutil.h"

namespace http {
namespace {

using test::Close;
using test::Drain;
using test::Pause;
using test::ReadBytes;
using test::ReadHead;
using test::Send;
using test::ShutdownWrite;
using test::TScriptedPeer;

const std::string kUserAgentLine = "User-Agent: Mozilla/4.0 (compatible; quenZOR)";

// The web page probe's settings.
std::unique_ptr<THTTPSend> ProbeClient() {
  auto client = std::make_unique<THTTPSend>();
  client->Timeout = 2000;
  client->KeepAlive = false;
  client->Protocol = "1.1";
  return client;
}

std::string DocumentText(THTTPSend& client) {
  int64_t position = client.Document->Position();
  client.Document->SetPosition(0);
  std::string text = ReadStreamText(*client.Document, client.Document->Size());
  client.Document->SetPosition(position);
  return text;
}

std::string HostOf(const TScriptedPeer& peer) {
  return "Host: 127.0.0.1:" + std::to_string(peer.Port());
}

std::vector<std::string> LogLines(const std::string& home) {
  std::string text = test::ReadFile(home + "/Qv/vrn6/logs/Ews.QvLog");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      break;
    }
    // "dd.mm.yyyy hh:nn:ss " comes before the message.
    lines.push_back(text.substr(start + 20, end - start - 20));
    start = end + 2;
  }
  return lines;
}

// --- the request on the wire -------------------------------------------------------------

TEST(Request, ProbeSendsExactlyFourLinesAndABlankLine) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "GET / HTTP/1.1\r\n" + HostOf(peer) + "\r\nConnection: close\r\n" +
                                 kUserAgentLine + "\r\n\r\n");
}

TEST(Request, ProbeOnPort80NamesTheHostWithoutPort) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 204 No Content\r\n\r\n"), Drain()}, 1, 80);
  if (!peer.Listening()) {
    GTEST_SKIP() << "port 80 of 127.0.0.1 cannot be bound here (not root, or taken)";
  }
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", "http://127.0.0.1"));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                 kUserAgentLine + "\r\n\r\n");
}

TEST(Request, DefaultsAskToKeepTheConnection) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), Drain()});
  THTTPSend client;
  EXPECT_EQ(client.Timeout, 90000);
  EXPECT_EQ(client.TargetPort, "80");
  EXPECT_EQ(client.MimeType, "text/html");
  EXPECT_TRUE(client.PerformRequest("get", peer.Url("/x")));
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "GET /x HTTP/1.0\r\n" + HostOf(peer) +
                                 "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n" +
                                 kUserAgentLine + "\r\n\r\n");
}

TEST(Request, PortPathAndQueryReachTheRequestAndHostLines) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 204 No Content\r\n\r\n"), Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url("/a/b?c=1")));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  std::string received = peer.Received();
  EXPECT_EQ(received.substr(0, received.find("\r\n")), "GET /a/b?c=1 HTTP/1.1");
  EXPECT_NE(received.find("\r\n" + HostOf(peer) + "\r\n"), std::string::npos);
}

TEST(Request, CredentialsInTheUrlGoRightAfterTheHostLine) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 204 No Content\r\n\r\n"), Drain()});
  auto client = ProbeClient();
  std::string url = "http://user:pass@127.0.0.1:" + std::to_string(peer.Port()) + "/";
  EXPECT_TRUE(client->PerformRequest("GET", url));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "GET / HTTP/1.1\r\n" + HostOf(peer) +
                                 "\r\nAuthorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n" +
                                 kUserAgentLine + "\r\n\r\n");
}

TEST(Request, ClientFieldsAddRangeCookiesCredentialsAndCallerLines) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 204 No Content\r\n\r\n"), Drain()});
  auto client = ProbeClient();
  client->UserName = "u";
  client->Password = "p";
  client->RangeStart = 10;
  client->RangeEnd = 5;
  client->Cookies = {"a=1", "b=2"};
  client->Headers = {"X-Caller: yes"};
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "GET / HTTP/1.1\r\n" + HostOf(peer) +
                                 "\r\nAuthorization: Basic dTpw\r\nConnection: close\r\n"
                                 "Cookie: a=1; b=2\r\nRange: bytes=10-\r\n" +
                                 kUserAgentLine + "\r\nX-Caller: yes\r\n\r\n");
}

TEST(Request, ProxyGetsTheAbsoluteFormAndProxyHeaders) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 204 No Content\r\n\r\n"), Drain()});
  auto client = ProbeClient();
  client->ProxyHost = "127.0.0.1";
  client->ProxyPort = std::to_string(peer.Port());
  client->ProxyUser = "pu";
  client->ProxyPass = "pp";
  // Only the proxy on loopback is dialled; the target address is never contacted.
  EXPECT_TRUE(client->PerformRequest("GET", "http://192.0.2.1/x"));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(),
            "GET http://192.0.2.1:80/x HTTP/1.1\r\nHost: 192.0.2.1\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\nProxy-Connection: close\r\n" +
                kUserAgentLine + "\r\n\r\n");
}

TEST(Request, BareProtocolSendsOnlyTheRequestLine) {
  TScriptedPeer peer({ReadBytes(7), Send("<html>old</html>\n"), Close()});
  auto client = ProbeClient();
  client->Protocol = "0.9";
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url("/")));
  EXPECT_EQ(peer.Received(), "GET /\r\n");
  EXPECT_EQ(client->ResultCode, 0);
  EXPECT_EQ(DocumentText(*client), "<html>old</html>\r\n");
}

TEST(Request, SmallUploadGoesOutWithTheHeadInOneWrite) {
  TScriptedPeer peer({ReadHead(), ReadBytes(5),
                      Send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"), Drain()});
  auto client = ProbeClient();
  WriteStreamText(*client->Document, "a=b&c");
  client->MimeType = "application/x-www-form-urlencoded";
  EXPECT_TRUE(client->PerformRequest("POST", peer.Url("/form")));
  int32_t uploadSize = client->UploadSize;
  EXPECT_EQ(client->ResultCode, 201);
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  std::string head = "POST /form HTTP/1.1\r\n" + HostOf(peer) + "\r\nConnection: close\r\n" +
                     kUserAgentLine +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 5\r\n\r\n";
  EXPECT_EQ(peer.Received(), head + "a=b&c");
  EXPECT_EQ(uploadSize, static_cast<int32_t>(head.size() + 5));
}

TEST(Request, LargeUploadIsSentInPiecesAndLogged) {
  test::TTempHome home;
  std::string body(70000, 'u');
  TScriptedPeer peer({ReadHead(), ReadBytes(70000), Send("HTTP/1.1 200 OK\r\n\r\n"), Close()});
  auto client = ProbeClient();
  WriteStreamText(*client->Document, body);
  EXPECT_TRUE(client->PerformRequest("PUT", peer.Url("/f")));
  ASSERT_TRUE(peer.WaitDone());
  std::string received = peer.Received();
  EXPECT_EQ(received.substr(received.size() - 70000), body);
  EXPECT_EQ(client->UploadSize, 70000);
  std::vector<std::string> expected = {"SendBuffer BEGIN"};
  for (int sent = 4096; sent < 70000; sent += 4096) {
    expected.push_back("SendBuffer " + std::to_string(sent));
  }
  expected.push_back("SendBuffer 70000");
  expected.push_back("SendBuffer END");
  EXPECT_EQ(LogLines(home.Path()), expected);
}

TEST(Request, Status100WaitsForTheInterimReplyBeforeTheBody) {
  test::TTempHome home;
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 100 Continue\r\n\r\n"), ReadBytes(4),
                      Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Drain()});
  auto client = ProbeClient();
  client->Status100 = true;
  WriteStreamText(*client->Document, "body");
  EXPECT_TRUE(client->PerformRequest("POST", peer.Url()));
  EXPECT_EQ(client->ResultCode, 200);
  EXPECT_EQ(client->Headers.front(), "HTTP/1.1 200 OK");
  EXPECT_EQ(DocumentText(*client), "ok");
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  std::string received = peer.Received();
  EXPECT_NE(received.find("Content-Length: 4\r\nExpect: 100-continue\r\n\r\nbody"),
            std::string::npos);
}

// --- failures before anything is read -------------------------------------------------------

TEST(Failure, HttpsSendsNothingAndKeepsTheFiveRequestEntries) {
  TScriptedPeer peer({Drain()});
  auto client = ProbeClient();
  std::string url = "https://127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_FALSE(client->PerformRequest("GET", url));
  EXPECT_EQ(client->ResultCode, 500);
  EXPECT_EQ(client->ResultString, "");
  std::vector<std::string> expected = {"GET / HTTP/1.1", HostOf(peer), "Connection: close",
                                       kUserAgentLine, ""};
  EXPECT_EQ(client->Headers, expected);
  EXPECT_EQ(client->Sock->LastErrorCode(), 10091);
  EXPECT_EQ(client->Sock->LastErrorText(), "SSL/TLS support is not compiled!");
  EXPECT_EQ(client->Document->Size(), 0);
  EXPECT_EQ(client->AliveHost, "");
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "");
}

TEST(Failure, HttpsThroughAProxyFailsBeforeAnyConnectAsARefusedTunnel) {
  TScriptedPeer proxy({Drain()});
  auto client = ProbeClient();
  client->ProxyHost = "127.0.0.1";
  client->ProxyPort = std::to_string(proxy.Port());
  EXPECT_FALSE(client->PerformRequest("GET", "https://192.0.2.1/"));
  EXPECT_EQ(client->Sock->LastErrorCode(), 10091);
  EXPECT_EQ(client->Sock->LastErrorText(), "Network subsystem is unusable");
  EXPECT_FALSE(client->Sock->HasHandle());
  EXPECT_EQ(proxy.Accepted(), 0);
}

std::vector<std::string> g_httpMessages;

TEST(Failure, TheStepAndErrorGoToTheHttpCategoryWhichIsOffByDefault) {
  EXPECT_FALSE(lcHttp().isDebugEnabled());
  g_httpMessages.clear();
  QLoggingCategory::setFilterRules("quenzor.http=true");
  QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (context.category != nullptr && std::string(context.category) == "quenzor.http") {
          g_httpMessages.push_back(text.toStdString());
        }
      });
  test::TRefusedPort refused;
  std::string port = std::to_string(refused.Port());
  auto client = ProbeClient();
  EXPECT_FALSE(client->PerformRequest("GET", "http://127.0.0.1:" + port + "/"));
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules("");
  std::vector<std::string> expected = {"exchange with 127.0.0.1:" + port +
                                       " failed at connect: error 10061, Connection refused"};
  EXPECT_EQ(g_httpMessages, expected);
}

TEST(Failure, HttpsOnItsDefaultPortNamesPort443InTheHostLine) {
  TScriptedPeer peer({Drain()}, 1, 443);
  auto client = ProbeClient();
  EXPECT_FALSE(client->PerformRequest("GET", "https://127.0.0.1"));
  std::vector<std::string> expected = {"GET / HTTP/1.1", "Host: 127.0.0.1:443", "Connection: close",
                                       kUserAgentLine, ""};
  EXPECT_EQ(client->Headers, expected);
  EXPECT_EQ(client->ResultCode, 500);
  if (peer.Listening()) {
    EXPECT_EQ(client->Sock->LastErrorCode(), 10091);
    client.reset();
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(peer.Received(), "");
  }
}

TEST(Failure, RefusedConnectionKeepsTheRequestLines) {
  test::TRefusedPort refused;
  uint16_t port = refused.Port();
  auto client = ProbeClient();
  EXPECT_FALSE(client->PerformRequest("GET", "http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(client->Sock->LastErrorCode(), 10061);
  EXPECT_EQ(client->ResultCode, 500);
  EXPECT_EQ(client->Headers.size(), 5u);
  EXPECT_EQ(client->Headers.back(), "");
  EXPECT_EQ(client->AliveHost, "");
  EXPECT_EQ(client->AlivePort, "");
}

TEST(Failure, SendingFailedKeepsTheRequestLinesAndTheTarget) {
  TScriptedPeer peer({Drain()});
  auto client = ProbeClient();
  // The stop flag makes the first send after the connect fail (10053).
  client->Sock->OnAfterConnect = [](TTCPBlockSocket& sock) { sock.StopFlag = true; };
  EXPECT_FALSE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Sock->LastErrorCode(), 10053);
  EXPECT_EQ(client->ResultCode, 500);
  EXPECT_EQ(client->Headers.size(), 5u);
  EXPECT_EQ(client->AliveHost, "127.0.0.1");
  EXPECT_EQ(client->AlivePort, std::to_string(peer.Port()));
  client.reset();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "");
}

TEST(Failure, PeerThatClosesAtOnceLeavesCrLfAfterThePosition) {
  TScriptedPeer peer({ReadHead(), Close()});
  auto client = ProbeClient();
  EXPECT_FALSE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Sock->LastErrorCode(), 10054);
  EXPECT_TRUE(client->Headers.empty());
  EXPECT_EQ(client->ResultCode, 0);
  EXPECT_EQ(DocumentText(*client), "\r\n");
  EXPECT_EQ(client->Document->Position(), 2);
}

TEST(Failure, PeerThatSaysNothingTimesOutWith10060) {
  TScriptedPeer peer({ReadHead(), Pause(10000)});
  auto client = ProbeClient();
  client->Timeout = 300;
  EXPECT_FALSE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Sock->LastErrorCode(), 10060);
  EXPECT_TRUE(client->Headers.empty());
  EXPECT_EQ(client->ResultCode, 0);
  EXPECT_EQ(client->Document->Size(), 2);
  EXPECT_EQ(client->Document->Position(), 2);
}

TEST(Failure, ReplyCutInTheHeaderBlock) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r\nServer: x\r\nConte"), Close()});
  auto client = ProbeClient();
  EXPECT_FALSE(client->PerformRequest("GET", peer.Url()));
  std::vector<std::string> expected = {"HTTP/1.1 200 OK", "Server: x", ""};
  EXPECT_EQ(client->Headers, expected);
  EXPECT_EQ(client->ResultCode, 200);
  EXPECT_EQ(client->ResultString, "OK");
  EXPECT_EQ(client->Document->Size(), 0);
}

TEST(Failure, ReplyCutInAKnownLengthBodyKeepsWholePiecesAndCookies) {
  std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: s=9; path=/\r\nContent-Length: 100000\r\n\r\n";
  TScriptedPeer peer({ReadHead(), Send(head + std::string(70000, 'b')), Close()});
  auto client = ProbeClient();
  EXPECT_FALSE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Headers.size(), 4u);
  EXPECT_EQ(client->Document->Size(), 65536);
  EXPECT_EQ(client->Document->Position(), 0);
  EXPECT_EQ(client->DownloadSize, 100000);
  EXPECT_EQ(client->Cookies, std::vector<std::string>{"s=9"});
}

TEST(Failure, SilenceWhileReadingToTheCloseIsAFailure) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r\n\r\npartial"), Pause(10000)});
  auto client = ProbeClient();
  client->Timeout = 300;
  EXPECT_FALSE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Sock->LastErrorCode(), 10060);
  EXPECT_EQ(DocumentText(*client), "partial");
  EXPECT_EQ(client->Document->Position(), 0);
}

// --- reading the reply -------------------------------------------------------------------------

TEST(Reply, StatusLineHeadersAndKnownLengthBody) {
  TScriptedPeer peer({ReadHead(),
                      Send("HTTP/1.1 200 OK\r\nServer: test  \r\nContent-Type: text/html; "
                           "charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"),
                      Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  std::vector<std::string> expected = {"HTTP/1.1 200 OK", "Server: test",
                                       "Content-Type: text/html; charset=utf-8",
                                       "Content-Length: 5", ""};
  EXPECT_EQ(client->Headers, expected);
  EXPECT_EQ(client->ResultCode, 200);
  EXPECT_EQ(client->ResultString, "OK");
  EXPECT_EQ(client->MimeType, "text/html; charset=utf-8");
  EXPECT_EQ(client->TransferMode, TTransferMode::Identity);
  EXPECT_EQ(DocumentText(*client), "hello");
  EXPECT_EQ(client->Document->Position(), 0);
}

TEST(Reply, StatusLineWithoutReasonOrWithBadCode) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.0 404\r\n\r\n"), Close()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->ResultCode, 404);
  EXPECT_EQ(client->ResultString, "");
  TScriptedPeer bad({ReadHead(), Send("HTTP/1.1 abc\r\n\r\nbody"), Close()});
  auto second = ProbeClient();
  EXPECT_TRUE(second->PerformRequest("GET", bad.Url()));
  EXPECT_EQ(second->ResultCode, 0);
  EXPECT_EQ(second->ResultString, "");
  EXPECT_EQ(DocumentText(*second), "body");
}

TEST(Reply, LfOnlyAndCrOnlyLineEnds) {
  TScriptedPeer lf({ReadHead(), Send("HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"), Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", lf.Url()));
  EXPECT_EQ(client->Headers,
            (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 3", ""}));
  EXPECT_EQ(DocumentText(*client), "abc");

  TScriptedPeer cr({ReadHead(), Send("HTTP/1.1 200 OK\rContent-Length: 3\r\rabc"), Drain()});
  client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", cr.Url()));
  EXPECT_EQ(client->Headers,
            (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 3", ""}));
  EXPECT_EQ(DocumentText(*client), "abc");
}

TEST(Reply, CrAndItsLfSplitAcrossPackets) {
  TScriptedPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r"), Pause(150),
                      Send("\nContent-Length: 4\r\n\r"), Pause(150), Send("\n\nab\n"), Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Headers,
            (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 4", ""}));
  EXPECT_EQ(DocumentText(*client), "\nab\n");
}

TEST(Reply, InterimContinueIsSkippedAndBothStatusLinesStay) {
  TScriptedPeer peer(
      {ReadHead(),
       Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->ResultCode, 200);
  EXPECT_EQ(client->Headers, (std::vector<std::string>{"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK",
                                                       "Content-Length: 2", ""}));
  EXPECT_EQ(DocumentText(*client), "ok");
}

TEST(Reply, FoldedHeaderIsJoinedWithSingleBlanks) {
  TScriptedPeer peer({ReadHead(),
                      Send("HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\n\tthree\r\n=four\r\n"
                           "Content-Length: 0\r\n\r\n"),
                      Drain()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Headers,
            (std::vector<std::string>{"HTTP/1.1 200 OK", "X-Long: one two three =four",
                                      "Content-Length: 0", ""}));
}

TEST(Reply, WithoutStatusLineTheWholeReplyIsTheBody) {
  TScriptedPeer peer({ReadHead(), Send("<html>\nplain</html>"), Close()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->ResultCode, 0);
  EXPECT_TRUE(client->Headers.empty());
  EXPECT_EQ(DocumentText(*client), "<html>\r\nplain</html>");
}

TEST(Reply, ChunkedWinsOverContentLengthInEitherOrder) {
  const std::string chunks = "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
  for (const std::string& headers :
       {std::string("Transfer-Encoding: chunked\r\nContent-Length: 10\r\n"),
        std::string("Content-Length: 10\r\nTransfer-Encoding: gzip, Chunked\r\n")}) {
    TScriptedPeer peer(
        {ReadHead(), Send("HTTP/1.1 200 OK\r\n" + headers + "\r\n" + chunks), Drain()});
    auto client = ProbeClient();
    EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
    EXPECT_EQ(client->TransferMode, TTransferMode::Chunked);
    EXPECT_EQ(DocumentText(*client), "hello world");
    EXPECT_EQ(client->DownloadSize, 6);
  }
}

TEST(Reply, ChunkedBodyArrivingInSmallPieces) {
  std::vector<test::TPeerStep> script = {
      ReadHead(), Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string data(100 + i, static_cast<char>('a' + i));
    expected += data;
    char size[16];
    std::snprintf(size, sizeof size, "%X", static_cast<unsigned>(data.size()));
    script.push_back(Send(std::string(size) + "\r"));
    script.push_back(Pause(5));
    script.push_back(Send("\n" + data + "\r\n"));
  }
  script.push_back(Send("0\r\n\r\n"));
  script.push_back(Drain());
  TScriptedPeer peer(script);
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(DocumentText(*client), expected);
}

TEST(Reply, WithoutLengthTheBodyEndsAtTheClose) {
  TScriptedPeer peer(
      {ReadHead(), Send("HTTP/1.0 200 OK\r\n\r\nfirst "), Pause(100), Send("second"), Close()});
  auto client = ProbeClient();
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->TransferMode, TTransferMode::ToClose);
  EXPECT_EQ(DocumentText(*client), "first second");
  EXPECT_EQ(client->Sock->LastErrorCode(), 0);
}

TEST(Reply, HeadAnd204And304ReadNoBody) {
  for (const auto& [method, status] : {std::pair<std::string, std::string>{"HEAD", "200 OK"},
                                       {"GET", "204 No Content"},
                                       {"GET", "304 Not Modified"}}) {
    TScriptedPeer peer(
        {ReadHead(), Send("HTTP/1.1 " + status + "\r\nContent-Length: 50\r\n\r\n"), Pause(10000)});
    auto client = ProbeClient();
    EXPECT_TRUE(client->PerformRequest(method, peer.Url())) << status;
    EXPECT_EQ(client->Document->Size(), 0);
  }
}

TEST(Reply, CookiesAreSetReplacedAndRemoved) {
  TScriptedPeer peer({ReadHead(),
                      Send("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nset-cookie: B = 2 \r\n"
                           "Content-Length: 0\r\n\r\n"),
                      ReadHead(),
                      Send("HTTP/1.1 200 OK\r\nSet-Cookie: A=3\r\nSet-Cookie: b=; Max-Age=0\r\n"
                           "Content-Length: 0\r\n\r\n"),
                      Drain()});
  THTTPSend client;
  client.Protocol = "1.1";
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client.Cookies, (std::vector<std::string>{"a=1", "B=2"}));
  client.Headers.clear();
  client.DocumentClear();
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client.Cookies, std::vector<std::string>{"A=3"});
  EXPECT_NE(peer.Received().find("\r\nCookie: a=1; B=2\r\n"), std::string::npos);
}

TEST(Reply, CookiesOfTheCallerWithOneNameTwiceAreChangedInListOrder) {
  TScriptedPeer peer({ReadHead(),
                      Send("HTTP/1.1 200 OK\r\nSet-Cookie: x=\r\nSet-Cookie: x=5\r\n"
                           "Set-Cookie: y=7\r\nContent-Length: 0\r\n\r\n"),
                      Drain()});
  auto client = ProbeClient();
  client->Cookies = {"x=1", "keep=1", "X=2"};
  EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
  EXPECT_EQ(client->Cookies, (std::vector<std::string>{"keep=1", "x=5", "y=7"}));
}

// --- the connection between exchanges --------------------------------------------------------

TEST(Connection, KeptAliveAndReusedByTheNextExchange) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  TScriptedPeer peer({ReadHead(), Send(reply), ReadHead(), Send(reply), Drain()}, 2);
  THTTPSend client;
  client.Protocol = "1.1";
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url("/1")));
  EXPECT_EQ(client.AliveHost, "127.0.0.1");
  EXPECT_EQ(client.AlivePort, std::to_string(peer.Port()));
  int32_t localPort = client.Sock->LocalPort();
  client.Headers.clear();
  client.DocumentClear();
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url("/2")));
  EXPECT_EQ(client.Sock->LocalPort(), localPort);
  EXPECT_EQ(DocumentText(client), "ok");
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(Connection, ClosedByThePeerIsOpenedAgain) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  TScriptedPeer peer({ReadHead(), Send(reply), Close()}, 2);
  THTTPSend client;
  client.Protocol = "1.1";
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url()));
  ASSERT_TRUE(client.Sock->WaitReadable(2000));
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url()));
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(Connection, Protocol10OrConnectionCloseEndsIt) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  TScriptedPeer peer({ReadHead(), Send(reply), Drain()});
  THTTPSend client;
  EXPECT_TRUE(client.PerformRequest("GET", peer.Url()));
  EXPECT_FALSE(client.Sock->HasHandle());
  EXPECT_EQ(client.AliveHost, "");

  TScriptedPeer closing({ReadHead(),
                         Send("HTTP/1.1 200 OK\r\nConnection: Close\r\n"
                              "Content-Length: 0\r\n\r\n"),
                         Drain()});
  THTTPSend second;
  second.Protocol = "1.1";
  EXPECT_TRUE(second.PerformRequest("GET", closing.Url()));
  EXPECT_FALSE(second.Sock->HasHandle());
}

TEST(Connection, FailedReadIsNotReused) {
  TScriptedPeer peer(
      {ReadHead(), Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Pause(10000)});
  THTTPSend client;
  client.Protocol = "1.1";
  client.Timeout = 300;
  EXPECT_FALSE(client.PerformRequest("GET", peer.Url()));
  EXPECT_FALSE(client.Sock->HasHandle());
  EXPECT_EQ(client.AliveHost, "");
}

// --- stored bodies ----------------------------------------------------------------------------

TEST(TemporaryFile, BodyGoesToAFileBelowTheTempFolderThatIsRemovedAtTheEnd) {
  test::TTempHome home;
  TScriptedPeer peer(
      {ReadHead(), Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile"), Drain()});
  std::string name;
  {
    auto client = ProbeClient();
    client->UseTemporaryFile = true;
    EXPECT_TRUE(client->PerformRequest("GET", peer.Url()));
    name = client->TempFileName;
    EXPECT_EQ(name.rfind(home.Path() + "/Qv/Temp6/", 0), 0u) << name;
    EXPECT_NE(name.find("/httptmp/"), std::string::npos);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    struct stat status {};
    ASSERT_EQ(lstat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "made by mkstemp: exclusive and private";
    EXPECT_EQ(test::ReadFile(name), "file");
    EXPECT_EQ(DocumentText(*client), "file");
  }
  EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST(TemporaryFile, UncreatableFolderRaisesAndLeavesAUsableObject) {
  test::TTempHome home;
  test::WriteFile(home.Path() + "/Qv", "a file where the folder should be");
  TScriptedPeer peer(
      {ReadHead(), Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile"), Drain()});
  auto client = ProbeClient();
  client->UseTemporaryFile = true;
  EXPECT_ANY_THROW(client->PerformRequest("GET", peer.Url()));
  ASSERT_NE(client->Document, nullptr);
  EXPECT_EQ(client->Document->Size(), 0);
  EXPECT_EQ(client->TempFileName, "");
}

TEST(TemporaryFile, ChunkThatCannotBeStoredIsLoggedAndReadingGoesOn) {
  test::TTempHome home;
  std::string big(0x30000, 'x');
  TScriptedPeer peer({ReadHead(),
                      Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30000\r\n" + big +
                           "\r\n0\r\n\r\n"),
                      Drain()});
  auto client = ProbeClient();
  client->UseTemporaryFile = true;
  // Files of this process may not grow past 100000 bytes while the body arrives.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  limited.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &limited);
  bool result = client->PerformRequest("GET", peer.Url());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(result);
  EXPECT_EQ(LogLines(home.Path()),
            std::vector<std::string>{"ERR: EWriteError: Stream write error; Size=196608"});
}

}  // namespace
}  // namespace http

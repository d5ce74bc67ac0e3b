// The relay's HTTP pieces that stand alone: the request head as read, the
// responses made (HEAD, 304, kept connections), conditional requests,
// query values, chunked bodies taken apart, and --ingest-http's URLs.
#include "ChunkedDecoder.h"
#include "HttpPull.h"
#include "HttpRequest.h"
#include "HttpResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/uio.h>

using namespace LiveRelay;

TEST(LiveRelayHttp, RequestHeadsAreRead) {
    const struct {
        const char* head;
        bool ok;
        const char* path;
        const char* query;
        bool keepAlive;
        const char* ifNoneMatch;
    } cases[] = {
        {"GET /live/index.m3u8?key=a%2Bb HTTP/1.1\r\nHost: x\r\n\r\n", true, "/live/index.m3u8", "key=a%2Bb", true, ""},
        {"GET /a.ts HTTP/1.1\r\nConnection: Close\r\n\r\n", true, "/a.ts", "", false, ""},
        {"GET /a.ts HTTP/1.0\r\n\r\n", true, "/a.ts", "", false, ""},
        {"HEAD /a.ts HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", true, "/a.ts", "", true, ""},
        {"GET /x/1.ts HTTP/1.1\r\nIf-None-Match:  \"e1\", W/\"e2\"\r\n\r\n", true, "/x/1.ts", "", true,
         "\"e1\", W/\"e2\""},
        {"GET http://relay:8080/x/?key=k#frag HTTP/1.1\n\n", true, "/x/", "key=k", true, ""},
        {"GET /a.ts HTTP/2.0\r\n\r\n", false, "", "", false, ""},
        {"GET a.ts HTTP/1.1\r\n\r\n", false, "", "", false, ""},
        {"GET  /a.ts HTTP/1.1\r\n\r\n", false, "", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        HttpRequest r;
        ASSERT_EQ(parseRequest(c.head, r), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
        EXPECT_EQ(r.ifNoneMatch, c.ifNoneMatch);
        EXPECT_EQ(r.headSize, std::string(c.head).size());
    }
}

TEST(LiveRelayHttp, PipelinedRequestsAreTakenOneHeadAtATime) {
    const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    HttpRequest r;
    ASSERT_TRUE(parseRequest(two, r));
    EXPECT_EQ(r.path, "/a");
    ASSERT_TRUE(parseRequest(two.substr(r.headSize), r));
    EXPECT_EQ(r.path, "/b");
}

TEST(LiveRelayHttp, QueryValuesAndEncoding) {
    EXPECT_EQ(queryValue("key=a%2Bb%3d&x=1", "key"), "a+b=");
    EXPECT_EQ(queryValue("x=1&key=k", "key"), "k");
    EXPECT_EQ(queryValue("mykey=1", "key"), "");
    EXPECT_EQ(queryValue("key=%zz%4", "key"), "%zz%4");
    EXPECT_EQ(queryValue("", "key"), "");
    EXPECT_EQ(percentEncode("a+b/c=d~e.f_g-h"), "a%2Bb%2Fc%3Dd~e.f_g-h");
    EXPECT_EQ(queryValue("key=" + percentEncode("k+/= ?&"), "key"), "k+/= ?&");
}

TEST(LiveRelayHttp, IfNoneMatchNamesTheEntity) {
    const struct {
        const char* header;
        bool matches;
    } cases[] = {{"\"abc-1\"", true}, {"W/\"abc-1\"", true}, {"\"x\", \"abc-1\"", true},
                 {"*", true},         {"\"abc-12\"", false}, {"abc-1", false},
                 {"", false},         {"\"abc-\"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(etagMatches(c.header, "\"abc-1\""), c.matches) << c.header;
}

TEST(LiveRelayHttp, ResponsesCarryTheirLengthAndKeepTheConnectionWhenAsked) {
    HttpRequest get, head, close10;
    ASSERT_TRUE(parseRequest("GET /x HTTP/1.1\r\n\r\n", get));
    ASSERT_TRUE(parseRequest("HEAD /x HTTP/1.1\r\n\r\n", head));
    ASSERT_TRUE(parseRequest("GET /x HTTP/1.0\r\n\r\n", close10));
    ResponseHead h;
    h.etag = "\"e\"";
    h.cacheControl = "public, max-age=1";
    const HttpResponse g = makeTextResponse(get, h, "hello", true);
    EXPECT_NE(g.head.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_NE(g.head.find("ETag: \"e\"\r\n"), std::string::npos);
    EXPECT_NE(g.head.find("Cache-Control: public, max-age=1\r\n"), std::string::npos);
    EXPECT_EQ(g.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(g.keepAlive);
    EXPECT_EQ(g.size(), g.head.size() + 5);

    const HttpResponse hd = makeTextResponse(head, h, "hello", true);
    EXPECT_NE(hd.head.find("Content-Length: 5\r\n"), std::string::npos) << "HEAD tells the length of GET";
    EXPECT_EQ(hd.bodySize, 0u);

    const HttpResponse old = makeTextResponse(close10, h, "hello", true);
    EXPECT_EQ(old.head.compare(0, 9, "HTTP/1.0 "), 0);
    EXPECT_NE(old.head.find("Connection: close\r\n\r\n"), std::string::npos);
    EXPECT_FALSE(old.keepAlive);

    h.status = 304;
    h.reason = "Not Modified";
    const HttpResponse nm = makeTextResponse(get, h, "hello", true);
    EXPECT_EQ(nm.bodySize, 0u);
    EXPECT_EQ(nm.head.find("Content-Length"), std::string::npos);
    EXPECT_NE(nm.head.find("ETag: \"e\"\r\n"), std::string::npos);
}

TEST(LiveRelayHttp, AResponseIsWrittenOnFromWhereTheSocketStopped) {
    HttpRequest get;
    ASSERT_TRUE(parseRequest("GET /x HTTP/1.1\r\n\r\n", get));
    static const uint8_t body[] = "0123456789";
    HttpResponse r = makeResponse(get, ResponseHead(), nullptr, body, 10, true);
    std::string out;
    for (const size_t step : {3, 50, 4, 1000}) {
        iovec vec[2];
        const int n = r.unsent(vec);
        size_t left = step;
        for (int i = 0; i < n && left > 0; ++i) {
            const size_t take = std::min(left, vec[i].iov_len);
            out.append(static_cast<const char*>(vec[i].iov_base), take);
            left -= take;
            r.sent += take;
        }
    }
    EXPECT_TRUE(r.done());
    EXPECT_EQ(out, r.head + "0123456789");
    EXPECT_EQ(etagOf(body, 10), etagOf("0123456789", 10));
    EXPECT_NE(etagOf(body, 10), etagOf(body, 9));
}

TEST(LiveRelayHttp, ChunkedBodiesAreTakenApartHoweverTheyArrive) {
    const std::string wire = "4\r\nWiki\r\n6;ext=1\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
        ChunkedDecoder d;
        std::string data;
        ChunkedDecoder::State s = ChunkedDecoder::State::Body;
        for (size_t at = 0; at < wire.size(); at += piece)
            s = d.feed(reinterpret_cast<const uint8_t*>(wire.data() + at), std::min(piece, wire.size() - at),
                       [&](const uint8_t* b, size_t n) { data.append(reinterpret_cast<const char*>(b), n); });
        ASSERT_EQ(s, ChunkedDecoder::State::Ended) << "pieces of " << piece;
        ASSERT_EQ(data, "Wikipedia in \r\n\r\nchunks.") << "pieces of " << piece;
    }
    for (const char* broken : {"x\r\n", "4\r\nWikiX\r\n", "fffffffffffffffff\r\n", "4;\r\nWiki\r\nq\r\n"}) {
        ChunkedDecoder d;
        const std::string w = broken;
        EXPECT_EQ(d.feed(reinterpret_cast<const uint8_t*>(w.data()), w.size(), [](const uint8_t*, size_t) {}),
                  ChunkedDecoder::State::Failed)
            << broken;
    }
}

TEST(LiveRelayHttp, PullUrlsNameTheirStream) {
    const struct {
        const char* given;
        bool ok;
        const char* name;
        const char* host;
        int port;
        const char* target;
    } cases[] = {
        {"http://origin:8080/cam1.ts", true, "cam1", "origin", 8080, "/cam1.ts"},
        {"http://127.0.0.1/live.ts?key=k", true, "live", "127.0.0.1", 80, "/live.ts?key=k"},
        {"http://[::1]:81/a/b/cam.2.ts", true, "cam.2", "::1", 81, "/a/b/cam.2.ts"},
        {"http://host/stream?id=3", true, "live", "host", 80, "/stream?id=3"},
        {"cam9=http://host:9/x.ts", true, "cam9", "host", 9, "/x.ts"},
        {"http://host:9", true, "live", "host", 9, "/"},
        {"https://host/x.ts", false, "", "", 0, ""},
        {"bad name=http://host/x.ts", false, "", "", 0, ""},
        {"http://user@host/x.ts", false, "", "", 0, ""},
        {"http://host:0/x.ts", false, "", "", 0, ""},
        {"http:///x.ts", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        HttpPull p;
        ASSERT_EQ(parseHttpIngest(c.given, p), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.target, c.target);
    }
}

// The relay's access keys: key files, the decisions for HTTP and for SRT
// stream ids (both ports, every form), and that no key reaches a log line.
#include "AccessKeys.h"
#include "StreamName.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <fstream>
#include <string>

using namespace LiveRelay;

namespace {

// Keys of the cases below: "all-streams" opens every stream, "cam1-only"
// only cam1.
KeyTable table() {
    KeyTable t;
    t.add("all-streams", "");
    t.add("cam1-only", "cam1");
    return t;
}

} // namespace

// A refusal has status 401 in each case, and only the reason text tells a missing key, an unknown
// key and a key of another stream apart. A key must match whole and exactly: one character short
// ("cam1-onl"), a trailing space or other letter case makes it a wrong key.
TEST(LiveRelayAccess, KeysOpenTheirStreamsOnly) {
    const KeyTable keys = table();
    const struct {
        const char* stream;
        const char* key;
        int status;
        const char* why;
    } cases[] = {
        {"cam1", "cam1-only", 0, ""},
        {"cam2", "all-streams", 0, ""},
        {"cam1", "all-streams", 0, ""},
        {"cam2", "cam1-only", 401, "an access key of another stream"},
        {"cam1", "", 401, "no access key"},
        {"cam1", "cam1-onl", 401, "a wrong access key"},
        {"cam1", "cam1-only ", 401, "a wrong access key"},
        {"cam1", "CAM1-ONLY", 401, "a wrong access key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " with '" + c.key + "'");
        const AccessVerdict v = checkKey(&keys, c.stream, c.key);
        EXPECT_EQ(v.status, c.status);
        EXPECT_STREQ(v.why, c.why);
    }
    EXPECT_TRUE(checkKey(nullptr, "cam1", "").granted()) << "without a key file no key is needed";
}

// The cases fix which refusal wins. An id that cannot be used gives 400, even with a good key; a
// mode that does not fit the port gives 405, although "cam1-only" would open cam1; the key decides
// between 0 and 401 after that. A bare "cam1" takes the read port's mode, and an empty id on the
// publish port becomes "live", so both fail for want of a key.
TEST(LiveRelayAccess, SrtStreamIdsCarryTheKeyInEveryForm) {
    const KeyTable keys = table();
    const struct {
        const char* id;
        StreamMode port;
        int status; // SRT reject reason is 1000 + status
        const char* name;
    } cases[] = {
        {"publish:cam1:cam1-only", StreamMode::Publish, 0, "cam1"},
        {"#!::r=cam1,m=publish,s=cam1-only", StreamMode::Publish, 0, "cam1"},
        {"#!::s=all-streams,m=publish,r=cam2", StreamMode::Publish, 0, "cam2"},
        {"read:cam1:cam1-only", StreamMode::Read, 0, "cam1"},
        {"#!::r=cam1,m=request,s=all-streams", StreamMode::Read, 0, "cam1"},
        {"publish:cam2:cam1-only", StreamMode::Publish, 401, "cam2"},
        {"publish:cam1", StreamMode::Publish, 401, "cam1"},
        {"publish:cam1:wrong", StreamMode::Publish, 401, "cam1"},
        {"#!::r=cam1,m=publish", StreamMode::Publish, 401, "cam1"},
        {"", StreamMode::Publish, 401, "live"},
        {"cam1", StreamMode::Read, 401, "cam1"},
        {"read:cam1:cam1-only", StreamMode::Publish, 405, "cam1"},
        {"publish:cam1:cam1-only", StreamMode::Read, 405, "cam1"},
        {"publish:bad name:cam1-only", StreamMode::Publish, 400, ""},
        {"#!::r=cam1,m=play,s=cam1-only", StreamMode::Read, 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Made anew for each case, so a name left by an earlier id cannot satisfy the check below.
        StreamId id;
        const AccessVerdict v = admitSrt(c.id, c.port, &keys, id);
        EXPECT_EQ(v.status, c.status);
        // A 400 yields no name to compare, while 401 and 405 still report the stream that was
        // asked for.
        if (c.status != 400) {
            EXPECT_EQ(id.name, c.name);
        }
        if (!v.granted()) {
            EXPECT_EQ(srtRejectReason(v), 1000 + c.status);
        }
    }
}

// Several ids here are malformed (a bad name, an unknown mode, a field too many, an empty name).
// The key has to be hidden in those too, since refused ids are logged as well.
TEST(LiveRelayAccess, AStreamIdInALogLineNeverShowsItsKey) {
    const char* const ids[] = {
        "publish:cam1:s3cret", "read:cam1:s3cret",        "#!::r=cam1,m=publish,s=s3cret", "#!::s=s3cret,r=cam1",
        "cam1:s3cret",         "publish:bad name:s3cret", "#!::r=cam1,s=s3cret,m=bogus",   "publish:cam1:s3cret:more",
        "read::s3cret",
    };
    for (const char* id : ids) {
        const std::string shown = streamIdForLog(id);
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << id << " shown as " << shown;
        // The placeholder must appear, so a result that merely drops the key or comes back empty
        // fails.
        EXPECT_NE(shown.find("KEY"), std::string::npos) << id << " shown as " << shown;
    }
    EXPECT_EQ(streamIdForLog("publish:cam1"), "publish:cam1");
    EXPECT_EQ(streamIdForLog("#!::r=cam1,m=request"), "#!::r=cam1,m=request");
}

// A bare name is rewritten to the "read:" form to make room for the key. A key already in the id
// wins: "read:cam1:k0" keeps k0 when k1 is offered. An empty key changes nothing.
TEST(LiveRelayAccess, AKeyIsAddedToAStreamIdInItsForm) {
    const struct {
        const char* id;
        const char* key;
        const char* withKey;
    } cases[] = {
        {"read:cam1", "k1", "read:cam1:k1"},
        {"cam1", "k1", "read:cam1:k1"},
        {"#!::r=cam1,m=request", "k1", "#!::r=cam1,m=request,s=k1"},
        {"read:cam1:k0", "k1", "read:cam1:k0"},
        {"read:cam1", "", "read:cam1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streamIdWithKey(c.id, c.key), c.withKey) << c.id;
        StreamId parsed;
        ASSERT_TRUE(parseStreamId(streamIdWithKey(c.id, c.key), parsed));
        EXPECT_EQ(parsed.name, "cam1");
    }
}

TEST(LiveRelayAccess, KeyFilesAreReadAndBadLinesRefusedWithoutShowingThem) {
    QuorixTest::TempDir dir;
    const std::string path = dir.path() + "/keys";
    { std::ofstream(path) << "# publishers\n\nall-streams\r\ncam1-only cam1\n  spaced+key/=  cam2  \n"; }
    AccessKeys keys(path, "");
    std::string error;
    ASSERT_TRUE(keys.load(error)) << error;
    ASSERT_TRUE(keys.publish());
    EXPECT_FALSE(keys.read()) << "no read key file: no read keys needed";
    // Five lines give three keys: the comment and the blank line do not count.
    EXPECT_EQ(keys.publish()->size(), 3u);
    EXPECT_EQ(keys.publish()->match("spaced+key/=", "cam2"), KeyTable::Match::ThisStream);
    // Matches only if the carriage return ending that line was stripped from the key.
    EXPECT_EQ(keys.publish()->match("all-streams", "x"), KeyTable::Match::ThisStream);

    // A bad file leaves the keys held as they were.
    const char* const bad[] = {"key1 cam1 extra\n", "bad,key\n", "key1 bad/name\n"};
    for (const char* text : bad) {
        std::ofstream(path) << "good-key\n" << text;
        EXPECT_FALSE(keys.load(error)) << text;
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
        EXPECT_EQ(error.find(text), std::string::npos) << "the line itself was shown: " << error;
        EXPECT_EQ(keys.publish()->size(), 3u);
    }
    // A path that names no file is an error, unlike the empty read path above, which means no keys
    // are needed.
    AccessKeys missing(dir.path() + "/none", "");
    EXPECT_FALSE(missing.load(error));
}

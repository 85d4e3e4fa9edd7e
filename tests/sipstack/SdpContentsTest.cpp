// SDP edits as golden text in, text out.

#include "sipstack/SdpContents.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

using namespace sipstack;
using testsupport::crlf;

namespace {

// The lines already stand in the order the encoder prints, so parsing and encoding must give back
// this exact text. The media differ on purpose: audio has no connection of its own, video has two
// and a port count, and the last has a star for its format.
const std::string offer = crlf(R"(v=0
o=alice 2890844526 2890844527 IN IP4 192.0.2.10
s=call
i=A call
u=http://www.example.com/seminars/sdp.pdf
e=alice@example.com
p=+1 617 555-6011
c=IN IP4 192.0.2.10
b=AS:256
t=0 0
r=604800 3600 0 90000
z=2882844526 -1h 2898848070 0
k=clear:secret
a=ice-ufrag:8hhY
a=ice-pwd:asd88fgpdd777uzjYhagZg
a=recvonly
m=audio 49170 RTP/AVP 0 8 101
i=voice
b=CT:64
a=rtpmap:0 PCMU/8000
a=rtcp:49171
a=candidate:1 1 UDP 2130706431 192.0.2.10 49170 typ host
a=candidate:2 1 UDP 1694498815 203.0.113.5 40000 typ srflx raddr 192.0.2.10 rport 49170
m=video 51372/2 RTP/AVP 99
c=IN IP4 192.0.2.11
c=IN IP4 224.2.1.1/127/3
k=prompt
a=rtpmap:99 h263-1998/90000
m=application 9 TCP *
)");

// Reports a failed parse together with its text. It uses EXPECT because gtest's ASSERT can only
// return from a function without a result.
std::unique_ptr<SdpContents> parse(const std::string& text)
{
    std::unique_ptr<SdpContents> sdp = SdpContents::parse(text);
    EXPECT_NE(sdp, nullptr) << text;
    return sdp;
}

} // namespace

TEST(SdpContents, ReadsEveryLineAndPrintsItBack)
{
    const std::unique_ptr<SdpContents> sdp = parse(offer);
    EXPECT_EQ(sdp->encode(), offer);
    EXPECT_EQ(sdp->connectionAddress(), "192.0.2.10");
    ASSERT_EQ(sdp->bandwidths().size(), 1u);
    EXPECT_EQ(sdp->bandwidths()[0].modifier, "AS");
    EXPECT_EQ(sdp->bandwidths()[0].value, 256u);
    EXPECT_EQ(sdp->attributes().first("ice-ufrag"), "8hhY");
    EXPECT_TRUE(sdp->attributes().exists("recvonly"));
    // An attribute without a value reads as an empty string, so presence has to be asked with
    // exists().
    EXPECT_EQ(sdp->attributes().first("recvonly"), "");
    EXPECT_FALSE(sdp->attributes().exists("ice-lite"));

    ASSERT_EQ(sdp->media().size(), 3u);
    const SdpMedium& audio = sdp->media()[0];
    EXPECT_EQ(audio.name(), "audio");
    EXPECT_EQ(audio.port(), 49170u);
    EXPECT_EQ(audio.protocol(), "RTP/AVP");
    EXPECT_EQ(audio.formats(), (std::vector<std::string>{"0", "8", "101"}));
    // The medium does not inherit the session's c= line: it answers with an empty address, not
    // 192.0.2.10. A caller who wants the address in force has to fall back to the session itself.
    EXPECT_FALSE(audio.hasConnection());
    EXPECT_EQ(audio.connectionAddress(), "");
    EXPECT_EQ(audio.bandwidths().at(0).modifier, "CT");
    EXPECT_EQ(audio.bandwidths().at(0).value, 64u);
    EXPECT_EQ(audio.attributes().values("candidate").size(), 2u);
    EXPECT_EQ(audio.attributes().first("rtcp"), "49171");

    const SdpMedium& video = sdp->media()[1];
    // From "51372/2": the number after the slash is kept apart from the port.
    EXPECT_EQ(video.port(), 51372u);
    EXPECT_EQ(video.portCount(), 2u);
    ASSERT_EQ(video.connections().size(), 2u);
    // With several c= lines, the first one supplies the address.
    EXPECT_EQ(video.connectionAddress(), "192.0.2.11");
    EXPECT_EQ(video.connections()[1].multicastTtl, "127");
    EXPECT_EQ(video.connections()[1].multicastCount, "3");
    EXPECT_EQ(sdp->media()[2].protocol(), "TCP");
}

// One edit of each sort, made in place through references, then compared as a whole text so that
// an unwanted move elsewhere would show.
TEST(SdpContents, EditsAtSessionAndMediaLevel)
{
    std::unique_ptr<SdpContents> sdp = parse(offer);
    sdp->setConnectionAddress("203.0.113.9");
    sdp->attributes().removeAll("ice-ufrag");
    sdp->attributes().removeAll("ice-pwd");
    // Goes to the end of the session attributes, after recvonly.
    sdp->attributes().add("ice-lite");
    SdpMedium& audio = sdp->media()[0];
    audio.setPort(40000);
    audio.attributes().removeAll("rtcp");
    audio.attributes().removeAll("candidate");
    // Because the old rtcp line was removed first, the new one is appended after rtpmap.
    audio.attributes().add("rtcp", "40001");
    // Audio had no c= line, so one is created, and it prints between i= and b=.
    audio.setConnectionAddress("203.0.113.10");
    SdpMedium& video = sdp->media()[1];
    // Replaces both of the medium's c= lines with a single one.
    video.setConnectionAddress("198.51.100.1");
    // Clears just the list on the m= line; a=rtpmap:99 stays, so a caller who wants it gone has to
    // remove it too.
    video.clearFormats();
    // The port count survives, so the line reads "m=video 0/2 RTP/AVP", with no blank at its end.
    video.setPort(0);
    EXPECT_EQ(sdp->encode(), crlf(R"(v=0
o=alice 2890844526 2890844527 IN IP4 192.0.2.10
s=call
i=A call
u=http://www.example.com/seminars/sdp.pdf
e=alice@example.com
p=+1 617 555-6011
c=IN IP4 203.0.113.9
b=AS:256
t=0 0
r=604800 3600 0 90000
z=2882844526 -1h 2898848070 0
k=clear:secret
a=recvonly
a=ice-lite
m=audio 40000 RTP/AVP 0 8 101
i=voice
c=IN IP4 203.0.113.10
b=CT:64
a=rtpmap:0 PCMU/8000
a=rtcp:40001
m=video 0/2 RTP/AVP
c=IN IP4 198.51.100.1
k=prompt
a=rtpmap:99 h263-1998/90000
m=application 9 TCP *
)"));
    // What we print reads back the same.
    EXPECT_EQ(parse(sdp->encode())->encode(), sdp->encode());
}

TEST(SdpContents, ReplacingTheMediaAndCopies)
{
    const std::unique_ptr<SdpContents> original = parse(offer);
    // A full copy: the edits below must not reach the original, which the last check confirms.
    SdpContents answer = *original;
    std::vector<SdpMedium> kept;
    // Gathers copies of the wanted media and then swaps the whole list, so nothing is erased from
    // the vector while it is being walked.
    for (const SdpMedium& medium : answer.media()) {
        if (medium.name() == "audio") {
            kept.push_back(medium);
        }
    }
    kept[0].attributes().add("remote-candidates", "1 192.0.2.10 49170");
    answer.media() = kept;
    // An empty optional takes the session's c= line out altogether.
    answer.setConnection(std::nullopt);
    EXPECT_EQ(answer.encode(), crlf(R"(v=0
o=alice 2890844526 2890844527 IN IP4 192.0.2.10
s=call
i=A call
u=http://www.example.com/seminars/sdp.pdf
e=alice@example.com
p=+1 617 555-6011
b=AS:256
t=0 0
r=604800 3600 0 90000
z=2882844526 -1h 2898848070 0
k=clear:secret
a=ice-ufrag:8hhY
a=ice-pwd:asd88fgpdd777uzjYhagZg
a=recvonly
m=audio 49170 RTP/AVP 0 8 101
i=voice
b=CT:64
a=rtpmap:0 PCMU/8000
a=rtcp:49171
a=candidate:1 1 UDP 2130706431 192.0.2.10 49170 typ host
a=candidate:2 1 UDP 1694498815 203.0.113.5 40000 typ srflx raddr 192.0.2.10 rport 49170
a=remote-candidates:1 192.0.2.10 49170
)"));
    // The original is untouched.
    EXPECT_EQ(original->encode(), offer);
}

TEST(SdpContents, BadTextGivesNull)
{
    // Besides text that is no SDP, the rows hold a description without s= and t=, a port that is
    // no number, port 70000 (above 65535) and a bandwidth that is no number. The row with \0
    // passes its length, because a plain literal would be cut at that byte.
    const std::vector<std::string> bad{
        "",
        "hello world",
        crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\nc=IN IP4 192.0.2.1\nm=audio 4000 RTP/AVP 0\n"),
        crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio port RTP/AVP 0\n"),
        crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 70000 RTP/AVP 0\n"),
        crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nb=AS:lots\nt=0 0\n"),
        std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=\0-\r\nt=0 0\r\n", 40),
        // Found by fuzzing: oSIP read past its buffer on a CR alone.
        "v=0\no=m N H I R \xff\rt=1 0\rm=o R 4\n",
        // Found by fuzzing: read leniently without s= line into values that do not print readably.
        "v=0\r\no=mhandley 29739 7272939 IN IP4 192.0.2.1\x0f\ns/-\r\nc=IN IP4 112.0.2.1\r\nt=31493287 c=IN IP4 "
        "112.0.2.1\r\nt/PAVP 0 12\r\nm=video 3227 RTP/AVP 31\r\n",
    };
    for (const std::string& text : bad) {
        EXPECT_EQ(SdpContents::parse(text), nullptr) << text;
    }
}

TEST(SdpContents, PlainLineFeedsAndMediaWithoutFormats)
{
    // Found by fuzzing: oSIP read past its buffer on an m= line without formats ending in LF.
    EXPECT_EQ(SdpContents::parse("v=0\no=l 9 8 I 7 T\nt=0 T\nm=o 1 T\n"), nullptr);
    // Three lenient readings in one text: line feeds alone, no line end after the last line, and
    // an m= line without formats.
    const std::unique_ptr<SdpContents> sdp = parse("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 0 RTP/AVP");
    // However the lines ended on the way in, they are printed with CR LF, the last one included.
    EXPECT_EQ(sdp->encode(), crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 0 RTP/AVP\n"));
    EXPECT_TRUE(sdp->media().at(0).formats().empty());
}

// Several softphones put session-level lines out of RFC 4566's order (a= before t=, c= after
// it); they are read, and printed back in that order.
TEST(SdpContents, LinesOutOfOrderAreReadAndPrintedInOrder)
{
    struct Row {
        const char* name;
        const char* sent;
        const char* read;
    };
    // In the second row, the c= and b= lines move ahead of the times, while r= stays behind the "0
    // 0" time it belongs to and does not slip after "1 2".
    const Row rows[] = {
        {"session attributes before t=",
         "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\na=tool:phone\na=sendrecv\nt=0 0\n"
         "m=audio 4000 RTP/AVP 0\n",
         "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\na=tool:phone\na=sendrecv\n"
         "m=audio 4000 RTP/AVP 0\n"},
        {"connection and bandwidth after t=, repeats kept with their time",
         "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nr=604800 3600 0\nt=1 2\nb=AS:64\nc=IN IP4 192.0.2.1\n"
         "m=audio 4000 RTP/AVP 0\n",
         "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nb=AS:64\nt=0 0\nr=604800 3600 0\nt=1 2\n"
         "m=audio 4000 RTP/AVP 0\n"},
        {"a medium's attributes before its connection",
         "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
         "c=IN IP4 192.0.2.5\nb=AS:64\nm=video 4002 RTP/AVP 99\na=rtpmap:99 H264/90000\nc=IN IP4 192.0.2.6\n",
         "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\nc=IN IP4 192.0.2.5\nb=AS:64\n"
         "a=rtpmap:0 PCMU/8000\nm=video 4002 RTP/AVP 99\nc=IN IP4 192.0.2.6\na=rtpmap:99 H264/90000\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<SdpContents> sdp = parse(row.sent);
        // The helper only records a failure, so this stops the test before a null is used.
        ASSERT_NE(sdp, nullptr);
        // The sent text goes in with plain line feeds; just the expected one is converted.
        EXPECT_EQ(sdp->encode(), crlf(row.read));
    }
    // Order does not make up for what is missing.
    EXPECT_EQ(SdpContents::parse(crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\na=sendrecv\ns=-\nm=audio 4000 RTP/AVP 0\n")),
              nullptr);
}

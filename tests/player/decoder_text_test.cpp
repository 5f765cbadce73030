#include <gtest/gtest.h>

#include <string>

#include "player/decoder_pipeline.hpp"
#include "player/decoder_text.hpp"

namespace pellimar::player {
namespace {

DecoderText inPieces(const std::string& text, std::size_t piece) {
    DecoderText decoded;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        decoded.append(text.substr(at, piece));
    }
    return decoded;
}

TEST(DecoderText, IncompleteStreamWordsInAnyCaseAndSplitAnywhere) {
    const std::vector<std::string> named = {
        "x: Stream ends prematurely at 100", "av_read_frame: Input/Output error",
        "tcp: CONNECTION RESET by peer",     "Connection timed out",
        "Error during demuxing: x",          "error in the pull function."};
    for (const auto& text : named) {
        for (std::size_t piece : {1, 3, 7, 1000}) {
            EXPECT_TRUE(inPieces(text, piece).mentionsIncompleteStream()) << text << " / " << piece;
        }
    }
    for (const std::string text : {"connection refused", "stream ends", "Connection  reset", ""}) {
        EXPECT_FALSE(inPieces(text, 2).mentionsIncompleteStream()) << text;
    }
}

TEST(DecoderText, WordsEarlyInALongTextStillCount) {
    DecoderText text;
    text.append("Stream ends prematurely\n");
    const std::string filler(4096, 'x');
    for (int i = 0; i < 1024; ++i) {  // 4 MiB after the words
        text.append(filler);
    }
    EXPECT_TRUE(text.mentionsIncompleteStream());
    const std::string kept = text.trimmed();
    EXPECT_EQ(kept, "\u2026" + std::string(DecoderText::kKeptBytes, 'x'));
}

TEST(DecoderText, TrimmedAndCutOnACharacterBoundary) {
    EXPECT_EQ(inPieces("  \n\t could not open: boom \r\n ", 4).trimmed(), "could not open: boom");
    EXPECT_EQ(inPieces(" \n ", 1).trimmed(), "");

    // A cut that would fall inside "é" moves past it.
    std::string text = "\xC3\xA9";
    text += std::string(DecoderText::kKeptBytes - 1, 'y');
    text = std::string(DecoderText::kKeptBytes, 'z') + text;
    const std::string kept = inPieces(text, 5000).trimmed();
    EXPECT_EQ(kept, "\u2026" + std::string(DecoderText::kKeptBytes - 1, 'y'));
}

TEST(DecoderText, TextThatIsNotUtf8CountsAsEmpty) {
    // A bad byte long before the kept end still spoils the whole text, words included.
    DecoderText early;
    early.append("\xFF connection reset ");
    early.append(std::string(3 * DecoderText::kKeptBytes, 'a'));
    EXPECT_FALSE(early.validUtf8());
    EXPECT_FALSE(early.mentionsIncompleteStream());
    EXPECT_EQ(early.trimmed(), "");

    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok \xE2\x82",
                                  "\x80", "\xF8\x88\x80\x80\x80"}) {
        EXPECT_FALSE(inPieces(bad, 1).validUtf8()) << bad;
    }
    // Sequences split between pieces are fine.
    const std::string good = "\xE2\x86\x92 \xF0\x9F\x8E\xB5 \xC3\xA9 \xEF\xBF\xBF";
    EXPECT_TRUE(inPieces(good, 1).validUtf8());
    EXPECT_EQ(inPieces(good, 2).trimmed(), good);
}

TEST(MediaName, TheHostOfAStreamAndTheNameOfAFileWithoutCredentialsOrPorts) {
    EXPECT_EQ(mediaName("https://host.example/live/radio.mp3?k=v", true),
              "Pellimar stream: host.example");
    EXPECT_EQ(mediaName("https://user:secret@host.example:8443", true),
              "Pellimar stream: host.example");
    EXPECT_EQ(mediaName("https://[2001:db8::1]:8443/a", true), "Pellimar stream: [2001:db8::1]");
    EXPECT_EQ(mediaName("/music/Some Song.mp3", false), "Pellimar file: Some Song.mp3");
}

}  // namespace
}  // namespace pellimar::player

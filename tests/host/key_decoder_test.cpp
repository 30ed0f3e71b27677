#include "platform/host/console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qp {
namespace {

using Keys = std::vector<std::pair<int, int>>; // code, scan
using Source = KeyDecoder::Source;

Keys take_all(KeyDecoder& decoder) {
    Keys keys;
    while (auto key = decoder.next())
        keys.emplace_back(key->code, key->scan);
    return keys;
}

// Feeds `input` in one piece, then lets any held Esc stand alone.
Keys decode(Source source, const std::string& input) {
    KeyDecoder decoder(source);
    decoder.feed(input);
    decoder.expire();
    return take_all(decoder);
}

struct Case {
    const char* name;
    std::string input;
    Keys keys;
};

// Sequences a terminal sends, and the PC keystroke of each.
const Case terminal_cases[] = {
    {"up", "\x1b[A", {{0, 0x48}}},
    {"up_application", "\x1bOA", {{0, 0x48}}},
    {"down", "\x1b[B", {{0, 0x50}}},
    {"down_application", "\x1bOB", {{0, 0x50}}},
    {"right", "\x1b[C", {{0, 0x4D}}},
    {"right_application", "\x1bOC", {{0, 0x4D}}},
    {"left", "\x1b[D", {{0, 0x4B}}},
    {"left_application", "\x1bOD", {{0, 0x4B}}},
    {"home", "\x1b[H", {{0, 0x47}}},
    {"home_application", "\x1bOH", {{0, 0x47}}},
    {"home_vt", "\x1b[1~", {{0, 0x47}}},
    {"home_rxvt", "\x1b[7~", {{0, 0x47}}},
    {"end", "\x1b[F", {{0, 0x4F}}},
    {"end_application", "\x1bOF", {{0, 0x4F}}},
    {"end_vt", "\x1b[4~", {{0, 0x4F}}},
    {"end_rxvt", "\x1b[8~", {{0, 0x4F}}},
    {"insert", "\x1b[2~", {{0, 0x52}}},
    {"delete", "\x1b[3~", {{0, 0x53}}},
    {"page_up", "\x1b[5~", {{0, 0x49}}},
    {"page_down", "\x1b[6~", {{0, 0x51}}},
    {"ctrl_left", "\x1b[1;5D", {{0, 0x73}}},
    {"ctrl_right", "\x1b[1;5C", {{0, 0x74}}},
    {"ctrl_right_application", "\x1bO5C", {{0, 0x74}}},
    {"ctrl_right_rxvt", "\x1bOc", {{0, 0x74}}},
    {"ctrl_end", "\x1b[1;5F", {{0, 0x75}}},
    {"ctrl_end_vt", "\x1b[4;5~", {{0, 0x75}}},
    {"ctrl_end_rxvt", "\x1b[8^", {{0, 0x75}}},
    {"ctrl_page_down", "\x1b[6;5~", {{0, 0x76}}},
    {"ctrl_home", "\x1b[1;5H", {{0, 0x77}}},
    {"shift_left_is_left", "\x1b[1;2D", {{0, 0x4B}}},
    {"f1", "\x1bOP", {{0, 0x3B}}},
    {"f2", "\x1bOQ", {{0, 0x3C}}},
    {"f3", "\x1bOR", {{0, 0x3D}}},
    {"f4", "\x1bOS", {{0, 0x3E}}},
    {"f1_vt", "\x1b[11~", {{0, 0x3B}}},
    {"f5", "\x1b[15~", {{0, 0x3F}}},
    {"f6", "\x1b[17~", {{0, 0x40}}},
    {"f7", "\x1b[18~", {{0, 0x41}}},
    {"f8", "\x1b[19~", {{0, 0x42}}},
    {"f9", "\x1b[20~", {{0, 0x43}}},
    {"f10", "\x1b[21~", {{0, 0x44}}},
    {"shift_f1", "\x1b[1;2P", {{0, 0x54}}},
    {"ctrl_f1", "\x1b[1;5P", {{0, 0x5E}}},
    {"alt_f10", "\x1b[21;3~", {{0, 0x71}}},
    {"shift_tab", "\x1b[Z", {{0, 0x0F}}},
    {"keypad_enter", "\x1bOM", {{0x0D, 0x1C}}},
    {"esc_alone", "\x1b", {{0x1B, 0x01}}},
    // An ESC with another key right behind it is Alt plus that key: code 0,
    // the key's scan code (the digit row's own with Alt), never the Esc key.
    {"alt_letter", "\x1bx", {{0, 0x2D}}},
    {"alt_shift_letter", "\x1bX", {{0, 0x2D}}},
    {"alt_digits",
     "\x1b"
     "1\x1b"
     "9\x1b"
     "0\x1b-\x1b=",
     {{0, 0x78}, {0, 0x80}, {0, 0x81}, {0, 0x82}, {0, 0x83}}},
    {"alt_enter", "\x1b\r", {{0, 0x1C}}},
    {"alt_tab", "\x1b\t", {{0, 0xA5}}},
    {"alt_backspace", "\x1b\x7f", {{0, 0x0E}}},
    {"alt_esc", "\x1b\x1b", {{0, 0x01}}},
    {"alt_esc_then_letter", "\x1b\x1bx", {{0, 0x01}, {'x', 0x2D}}},
    {"alt_bracket", "\x1b[", {{0, 0x1A}}},
    {"alt_o", "\x1bO", {{0, 0x18}}},
    {"alt_beyond_ascii", "\x1b\xc3\xa9", {{0, 0xFF}}},
    {"alt_with_a_sequence_key", "\x1b\x1b[D", {{0, 0xFF}}},
    {"unfinished_sequence", "\x1b[1;5", {{0, 0x1A}, {'1', 0x02}, {';', 0x27}, {'5', 0x06}}},
    // Keys the PC keyboard service does not report are keys of no PC code,
    // whole; a terminal's replies are not keys.
    {"f11", "\x1b[23~a", {{0, 0xFF}, {'a', 0x1E}}},
    {"ctrl_up", "\x1b[1;5Aa", {{0, 0xFF}, {'a', 0x1E}}},
    {"alt_up", "\x1b[1;3A", {{0, 0xFF}}},
    {"unknown_final", "\x1b[Ia", {{0, 0xFF}, {'a', 0x1E}}},
    {"linux_f1_unknown", "\x1b[[Aa", {{0, 0xFF}, {'a', 0x1E}}},
    {"device_reply_dropped", "\x1b[?1;2ca", {{'a', 0x1E}}},
    {"tab", "\t", {{0x09, 0x0F}}},
    {"enter", "\r", {{0x0D, 0x1C}}},
    {"ctrl_j", "\n", {{0x0A, 0x24}}},
    {"backspace_del", "\x7f", {{0x08, 0x0E}}},
    {"backspace_ctrl_h", "\x08", {{0x08, 0x0E}}},
    {"ctrl_c", "\x03", {{0x03, 0x2E}}},
    {"ctrl_e", "\x05", {{0x05, 0x12}}},
    {"ctrl_backslash", "\x1c", {{0x1C, 0x2B}}},
    {"ctrl_at", std::string(1, '\0'), {{0x00, 0x03}}},
    {"letters_and_digits", "aZ1 ", {{'a', 0x1E}, {'Z', 0x2C}, {'1', 0x02}, {' ', 0x39}}},
    {"utf8_glyph", "\xc3\xa9", {{0x82, 0}}},   // é is 82h
    {"utf8_box", "\xe2\x94\x80", {{0xC4, 0}}}, // ─ is C4h
    // The keypad in its application mode, as the PC's keypad gives its keys.
    {"keypad_enter", "\x1bOM", {{0x0D, 0x1C}}},
    {"keypad_ctrl_enter", "\x1bO5M", {{0x0A, 0x1C}}},
    {"keypad_digits",
     "\x1bOp\x1bOq\x1bOu\x1bOw\x1bOy",
     {{'0', 0x52}, {'1', 0x4F}, {'5', 0x4C}, {'7', 0x47}, {'9', 0x49}}},
    {"keypad_operators",
     "\x1bOk\x1bOm\x1bOj\x1bOo\x1bOn",
     {{'+', 0x4E}, {'-', 0x4A}, {'*', 0x37}, {'/', 0x35}, {'.', 0x53}}},
    {"utf8_without_pc_glyph", "\xe2\x82\xac", {}},        // € has none
    {"utf8_control_glyph_not_a_key", "\xe2\x86\x90", {}}, // ← shows 1Bh, but is no Esc
    {"utf8_broken", "\xc3x", {{'x', 0x2D}}},
};

TEST(KeyDecoder, TerminalSequences) {
    for (const Case& c : terminal_cases)
        EXPECT_EQ(decode(Source::terminal, c.input), c.keys) << c.name;
}

// Piped input: line ends as a text file has them, and every ESC the Esc
// key with what follows it typed, a terminal's sequence or not.
const Case stream_cases[] = {
    {"cr", "1\r", {{'1', 0x02}, {0x0D, 0x1C}}},
    {"lf", "1\n", {{'1', 0x02}, {0x0D, 0x1C}}},
    {"cr_lf_is_one_enter", "1\r\n2", {{'1', 0x02}, {0x0D, 0x1C}, {'2', 0x03}}},
    {"lf_cr_is_two", "\n\r", {{0x0D, 0x1C}, {0x0D, 0x1C}}},
    {"cr_cr_lf", "\r\r\n", {{0x0D, 0x1C}, {0x0D, 0x1C}}},
    {"lf_lf", "\n\n", {{0x0D, 0x1C}, {0x0D, 0x1C}}},
    {"backspaces", "\x7f\x08", {{0x08, 0x0E}, {0x08, 0x0E}}},
    {"bytes_above_7f_as_pc_codes", "\x82\xc4", {{0x82, 0}, {0xC4, 0}}},
    {"esc_at_end", "1\x1b", {{'1', 0x02}, {0x1B, 0x01}}},
    {"esc_then_letter", "\x1bx", {{0x1B, 0x01}, {'x', 0x2D}}},
    {"esc_esc", "\x1b\x1b", {{0x1B, 0x01}, {0x1B, 0x01}}},
    {"left_is_esc_and_typed",
     "1\x1b[D2",
     {{'1', 0x02}, {0x1B, 0x01}, {'[', 0x1A}, {'D', 0x20}, {'2', 0x03}}},
    {"ss3_is_esc_and_typed", "\x1bOM", {{0x1B, 0x01}, {'O', 0x18}, {'M', 0x32}}},
    {"unfinished_sequence",
     "\x1b[1;5",
     {{0x1B, 0x01}, {'[', 0x1A}, {'1', 0x02}, {';', 0x27}, {'5', 0x06}}},
    {"esc_then_cr_lf", "\x1b\r\n", {{0x1B, 0x01}, {0x0D, 0x1C}}},
};

TEST(KeyDecoder, StreamBytes) {
    for (const Case& c : stream_cases)
        EXPECT_EQ(decode(Source::stream, c.input), c.keys) << c.name;
}

TEST(KeyDecoder, EscHeldUntilMoreBytesOrExpiry) {
    KeyDecoder decoder(Source::terminal);
    decoder.feed("\x1b");
    EXPECT_TRUE(decoder.waiting_for_more());
    EXPECT_FALSE(decoder.has_key());
    decoder.expire();
    EXPECT_FALSE(decoder.waiting_for_more());
    EXPECT_EQ(take_all(decoder), (Keys{{0x1B, 0x01}}));
    // A letter after the Esc stood alone is a key of its own; one that comes
    // while the Esc is held makes it Alt.
    decoder.feed("x\x1b");
    decoder.feed("x");
    EXPECT_EQ(take_all(decoder), (Keys{{'x', 0x2D}, {0, 0x2D}}));
}

TEST(KeyDecoder, SequenceSplitAcrossReads) {
    // Every split point of a sequence gives the same key.
    const std::string sequence = "\x1b[1;5C";
    for (size_t cut = 1; cut < sequence.size(); ++cut) {
        KeyDecoder decoder(Source::terminal);
        decoder.feed(sequence.substr(0, cut));
        EXPECT_TRUE(decoder.waiting_for_more()) << cut;
        EXPECT_FALSE(decoder.has_key()) << cut;
        decoder.feed(sequence.substr(cut));
        EXPECT_FALSE(decoder.waiting_for_more()) << cut;
        EXPECT_EQ(take_all(decoder), (Keys{{0, 0x74}})) << cut;
    }
}

TEST(KeyDecoder, SplitUtf8AndSplitLineEnd) {
    KeyDecoder terminal(Source::terminal);
    terminal.feed("\xe2\x94");
    EXPECT_TRUE(terminal.waiting_for_more());
    terminal.feed("\x80");
    EXPECT_EQ(take_all(terminal), (Keys{{0xC4, 0}}));

    KeyDecoder stream(Source::stream);
    stream.feed("7\r");
    stream.feed("\n8");
    EXPECT_EQ(take_all(stream), (Keys{{'7', 0x08}, {0x0D, 0x1C}, {'8', 0x09}}));
}

TEST(KeyDecoder, TerminfoSequences) {
    // The Linux console's F1 and F5, as its terminfo entry describes them.
    KeyDecoder decoder(Source::terminal);
    decoder.add_sequence("\x1b[[A", KeyStroke{0, 0x3B});
    decoder.add_sequence("\x1b[[E", KeyStroke{0, 0x3F});
    decoder.add_sequence("\x7f", KeyStroke{0, 0x53}); // single bytes keep their meaning
    decoder.feed("\x1b[[");
    EXPECT_TRUE(decoder.waiting_for_more());
    decoder.feed("A\x1b[[E\x7f");
    EXPECT_EQ(take_all(decoder), (Keys{{0, 0x3B}, {0, 0x3F}, {0x08, 0x0E}}));
}

} // namespace
} // namespace qp

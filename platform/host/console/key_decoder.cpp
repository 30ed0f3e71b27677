#include "platform/host/console/key_decoder.h"

#include "platform/host/code_page.h"

#include <array>

namespace qp {

namespace {

constexpr uint8_t esc = 0x1B;

// PC scan codes (US layout) of the key that types each ASCII character 20h-7Eh.
constexpr std::array<uint8_t, 0x5F> ascii_scan = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, // space ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35, // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // 0-7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35, // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, // @ A-G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, // H-O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, // P-W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C, // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, // ` a-g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, // h-o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, // p-w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,       // x y z { | } ~
};

// The keys that terminals report by sequence, and the scan codes the PC
// keyboard service gives them plain, with Shift, with Ctrl and with Alt
// (0: the service does not report that combination, the key is dropped).
enum class Key { up, down, left, right, home, end, insert, del, page_up, page_down, f1 };

struct ScanCodes {
    uint8_t plain, shift, ctrl, alt;
};

constexpr ScanCodes navigation_scan(Key key) {
    switch (key) {
    case Key::up: return {0x48, 0x48, 0, 0};
    case Key::down: return {0x50, 0x50, 0, 0};
    case Key::left: return {0x4B, 0x4B, 0x73, 0};
    case Key::right: return {0x4D, 0x4D, 0x74, 0};
    case Key::home: return {0x47, 0x47, 0x77, 0};
    case Key::end: return {0x4F, 0x4F, 0x75, 0};
    case Key::insert: return {0x52, 0x52, 0, 0};
    case Key::del: return {0x53, 0x53, 0, 0};
    case Key::page_up: return {0x49, 0x49, 0x84, 0};
    case Key::page_down: return {0x51, 0x51, 0x76, 0};
    case Key::f1: break;
    }
    return {};
}

// F1-F10 (number 0-9): 3Bh-44h, Shift 54h-5Dh, Ctrl 5Eh-67h, Alt 68h-71h.
constexpr ScanCodes function_scan(int number) {
    return {uint8_t(0x3B + number), uint8_t(0x54 + number), uint8_t(0x5E + number),
            uint8_t(0x68 + number)};
}

// The xterm modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl). Alt wins over
// Ctrl and Ctrl over Shift, as on the PC keyboard.
std::optional<KeyStroke> with_modifier(ScanCodes scans, int modifier) {
    int bits = modifier > 1 ? modifier - 1 : 0;
    uint8_t scan = (bits & 2)   ? scans.alt
                   : (bits & 4) ? scans.ctrl
                   : (bits & 1) ? scans.shift
                                : scans.plain;
    if (scan == 0) return std::nullopt;
    return KeyStroke{0, scan};
}

// The parameters of a sequence: numbers separated by ';' (empty ones are 0).
std::vector<int> parameters(std::string_view text) {
    std::vector<int> numbers{0};
    for (char c : text) {
        if (c == ';')
            numbers.push_back(0);
        else if (c >= '0' && c <= '9' && numbers.back() < 10000)
            numbers.back() = numbers.back() * 10 + (c - '0');
    }
    return numbers;
}

// A final letter shared by the ESC [ and ESC O forms: arrows, Home, End, F1-F4.
std::optional<KeyStroke> letter_key(char final, int modifier) {
    switch (final) {
    case 'A': return with_modifier(navigation_scan(Key::up), modifier);
    case 'B': return with_modifier(navigation_scan(Key::down), modifier);
    case 'C': return with_modifier(navigation_scan(Key::right), modifier);
    case 'D': return with_modifier(navigation_scan(Key::left), modifier);
    case 'H': return with_modifier(navigation_scan(Key::home), modifier);
    case 'F': return with_modifier(navigation_scan(Key::end), modifier);
    case 'P': return with_modifier(function_scan(0), modifier);
    case 'Q': return with_modifier(function_scan(1), modifier);
    case 'R': return with_modifier(function_scan(2), modifier);
    case 'S': return with_modifier(function_scan(3), modifier);
    default: return std::nullopt;
    }
}

// ESC [ n ~ (and rxvt's ESC [ n ^ for Ctrl, $ for Shift, @ for both).
std::optional<KeyStroke> numbered_key(int number, int modifier) {
    switch (number) {
    case 1:
    case 7: return with_modifier(navigation_scan(Key::home), modifier);
    case 2: return with_modifier(navigation_scan(Key::insert), modifier);
    case 3: return with_modifier(navigation_scan(Key::del), modifier);
    case 4:
    case 8: return with_modifier(navigation_scan(Key::end), modifier);
    case 5: return with_modifier(navigation_scan(Key::page_up), modifier);
    case 6: return with_modifier(navigation_scan(Key::page_down), modifier);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: // F1-F5
        return with_modifier(function_scan(number - 11), modifier);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: // F6-F10
        return with_modifier(function_scan(number - 12), modifier);
    // 23 and 24 are F11 and F12, which the PC keyboard service does not report.
    default: return std::nullopt;
    }
}

std::optional<KeyStroke> control_sequence_key(std::string_view params, char final) {
    std::vector<int> p = parameters(params);
    int modifier = p.size() >= 2 ? p[1] : 1;
    if (!params.empty() && (params[0] < '0' || params[0] > '9') && params[0] != ';')
        return std::nullopt; // private forms (ESC [ ? ..., ESC [ < ...) are not keys
    switch (final) {
    case '~': return numbered_key(p[0], modifier);
    case '^': return numbered_key(p[0], 5);
    case '$': return numbered_key(p[0], 2);
    case '@': return params.empty() ? std::nullopt : numbered_key(p[0], 6);
    case 'Z': return KeyStroke{0, 0x0F};                         // Shift-Tab
    case 'a': return with_modifier(navigation_scan(Key::up), 2); // rxvt's Shift-arrows
    case 'b': return with_modifier(navigation_scan(Key::down), 2);
    case 'c': return with_modifier(navigation_scan(Key::right), 2);
    case 'd': return with_modifier(navigation_scan(Key::left), 2);
    default: return letter_key(final, modifier);
    }
}

// The keypad in its application mode: ESC O and a letter for each key, given
// as the PC's keypad gives them with Num Lock on (its own scan codes; the
// keypad's / as the BIOS's function 00h reports it).
std::optional<KeyStroke> keypad_key(char final, int modifier) {
    static constexpr uint8_t digit_scan[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                               0x4C, 0x4D, 0x47, 0x48, 0x49};
    if (final >= 'p' && final <= 'y')
        return KeyStroke{uint8_t('0' + final - 'p'), digit_scan[final - 'p']};
    switch (final) {
    case 'M': // Enter; with Ctrl, Ctrl-Enter (0Ah)
        return (modifier - 1) & 4 ? KeyStroke{0x0A, 0x1C} : KeyStroke{0x0D, 0x1C};
    case 'j': return KeyStroke{'*', 0x37};
    case 'k': return KeyStroke{'+', 0x4E};
    case 'l': return KeyStroke{',', 0x33}; // a VT keypad's comma: the PC's has none
    case 'm': return KeyStroke{'-', 0x4A};
    case 'n': return KeyStroke{'.', 0x53};
    case 'o': return KeyStroke{'/', 0x35};
    case 'X': return KeyStroke{'=', 0x0D}; // a keypad's =: the PC's has none
    default: return std::nullopt;
    }
}

std::optional<KeyStroke> single_shift_key(std::string_view params, char final) {
    std::vector<int> p = parameters(params);
    int modifier = p.size() >= 2 ? p[1] : p[0] > 0 ? p[0] : 1; // ESC O 1;5C and ESC O 5C
    if (auto key = keypad_key(final, modifier)) return key;
    switch (final) {
    case 'a': return with_modifier(navigation_scan(Key::up), 5); // rxvt's Ctrl-arrows
    case 'b': return with_modifier(navigation_scan(Key::down), 5);
    case 'c': return with_modifier(navigation_scan(Key::right), 5);
    case 'd': return with_modifier(navigation_scan(Key::left), 5);
    default: return letter_key(final, modifier);
    }
}

// The key of a single byte, as the PC keyboard reports the key that types
// it (a line end in piped input aside, which the decoder handles).
KeyStroke byte_key(uint8_t b) {
    switch (b) {
    case 0x00: return {0x00, 0x03}; // Ctrl-@ is Ctrl-2: code 0, scan 03h
    case 0x08:
    case 0x7F: return {0x08, 0x0E}; // Backspace
    case 0x09: return {0x09, 0x0F}; // Tab
    case 0x0A: return {0x0A, 0x24}; // Ctrl-J
    case 0x0D: return {0x0D, 0x1C}; // Enter
    case esc: return {esc, 0x01};
    case 0x1C: return {0x1C, 0x2B}; // Ctrl-backslash
    case 0x1D: return {0x1D, 0x1B}; // Ctrl-]
    case 0x1E: return {0x1E, 0x07}; // Ctrl-6
    case 0x1F: return {0x1F, 0x0C}; // Ctrl-minus
    default: break;
    }
    if (b < esc) return {b, ascii_scan['A' + b - 1 - 0x20]}; // Ctrl-A to Ctrl-Z: the letter's key
    if (b >= 0x20 && b <= 0x7E) return {b, ascii_scan[b - 0x20]};
    return {b, 0}; // piped bytes 80h-FFh are PC codes as they stand
}

// Alt with the key of a byte: an extended key, code 0 with the key's scan
// code, except the digit row and Tab, which have scan codes of their own
// with Alt (78h-83h, A5h).
KeyStroke alt_key(uint8_t b) {
    if (b >= '1' && b <= '9') return {0, uint8_t(0x78 + b - '1')};
    switch (b) {
    case '0': return {0, 0x81};
    case '-': return {0, 0x82};
    case '=': return {0, 0x83};
    case '\t': return {0, 0xA5};
    default: return {0, byte_key(b).scan};
    }
}

// Parameters that start with '<', '=', '>' or '?' (or ':'): a terminal's
// reply or report, never a key.
bool private_form(std::string_view params) {
    return !params.empty() && (params[0] < '0' || params[0] > '9') && params[0] != ';';
}

bool is_parameter(uint8_t b) {
    return b >= 0x30 && b <= 0x3F;
}
bool is_intermediate(uint8_t b) {
    return b >= 0x20 && b <= 0x2F;
}
bool is_final(uint8_t b) {
    return b >= 0x40 && b <= 0x7E;
}

constexpr size_t longest_sequence = 32; // anything longer is not a key

} // namespace

void KeyDecoder::add_sequence(std::string_view bytes, KeyStroke key) {
    if (bytes.size() < 2 || uint8_t(bytes[0]) != esc || bytes.size() > longest_sequence) return;
    sequences_.emplace_back(std::string(bytes), key);
}

void KeyDecoder::feed(std::string_view bytes) {
    held_.append(bytes);
    decode(false);
}

void KeyDecoder::expire() {
    decode(true);
}

std::optional<KeyStroke> KeyDecoder::next() {
    if (keys_.empty()) return std::nullopt;
    KeyStroke key = keys_.front();
    keys_.pop_front();
    return key;
}

void KeyDecoder::decode(bool final) {
    size_t at = 0;
    while (at < held_.size()) {
        std::string_view in = std::string_view(held_).substr(at);
        uint8_t b = uint8_t(in[0]);
        std::optional<KeyStroke> key;
        size_t used = 1;
        if (b == esc && source_ == Source::terminal) {
            used = decode_escape(in, final, key);
        } else if (b >= 0x80 && source_ == Source::terminal) {
            used = decode_utf8(in, final, key);
        } else {
            emit_byte(b);
            ++at;
            continue;
        }
        if (used == 0) break; // more bytes needed
        after_cr_ = false;
        if (key) keys_.push_back(*key);
        at += used;
    }
    held_.erase(0, at);
}

size_t KeyDecoder::decode_escape(std::string_view in, bool final,
                                 std::optional<KeyStroke>& key) const {
    // Only a terminal's ESC begins a sequence: a stream's is the Esc key.
    const KeyStroke esc_key = byte_key(esc);
    // A sequence this terminal describes in its terminfo entry.
    size_t best = 0;
    bool longer_possible = false;
    for (const auto& [bytes, stroke] : sequences_) {
        if (in.starts_with(bytes) && bytes.size() > best) {
            best = bytes.size();
            key = stroke;
        } else if (bytes.size() > in.size() && std::string_view(bytes).starts_with(in)) {
            longer_possible = true;
        }
    }
    if (longer_possible && !final) return 0;
    if (best > 0) return best;

    if (in.size() < 2) {
        if (final) key = esc_key;
        return final ? 1 : 0;
    }
    char introducer = in[1];
    if (introducer != '[' && introducer != 'O') return decode_alt(in, final, key);
    // Not a sequence after all, or one cut short: Alt with the introducer,
    // the rest as typed.
    auto not_a_sequence = [&] {
        key = alt_key(uint8_t(introducer));
        return size_t(2);
    };
    size_t i = 2;
    if (introducer == '[' && in.size() > 2 && in[2] == '[') {
        // The Linux console's ESC [ [ letter: one not described by terminfo
        // is a key of no PC code.
        if (in.size() > 3) {
            key = unknown_key;
            return 4;
        }
    } else {
        while (i < in.size() && is_parameter(uint8_t(in[i])))
            ++i;
        while (i < in.size() && is_intermediate(uint8_t(in[i])))
            ++i;
        if (i < in.size() && i < longest_sequence) {
            if (!is_final(uint8_t(in[i]))) return not_a_sequence();
            std::string_view params = in.substr(2, i - 2);
            key = introducer == '[' ? control_sequence_key(params, in[i])
                                    : single_shift_key(params, in[i]);
            // A key the PC keyboard service does not report: refused.
            if (!key && !private_form(params)) key = unknown_key;
            return i + 1;
        }
        if (i >= longest_sequence) return not_a_sequence();
    }
    if (!final) return 0;
    return not_a_sequence();
}

size_t KeyDecoder::decode_alt(std::string_view in, bool final,
                              std::optional<KeyStroke>& key) const {
    uint8_t next = uint8_t(in[1]);
    if (next == esc) {
        // Alt with Esc, or with a key that sends a sequence (some terminals
        // send Alt-Left as ESC ESC [ D): the PC reports none of these.
        if (in.size() < 3 && !final) return 0;
        if (in.size() >= 3 && (in[2] == '[' || in[2] == 'O')) {
            std::optional<KeyStroke> inner;
            size_t used = decode_escape(in.substr(1), final, inner);
            if (used == 0) return 0;
            if (used > 2) {
                key = unknown_key;
                return 1 + used;
            }
        }
        key = alt_key(esc);
        return 2;
    }
    if (next >= 0x80) { // Alt with a character beyond ASCII
        std::optional<KeyStroke> inner;
        size_t used = decode_utf8(in.substr(1), final, inner);
        if (used == 0) return 0;
        key = unknown_key;
        return 1 + used;
    }
    key = alt_key(next);
    return 2;
}

size_t KeyDecoder::decode_utf8(std::string_view in, bool final,
                               std::optional<KeyStroke>& key) const {
    // A typed character arrives in UTF-8; the PC code that shows its glyph is
    // the key. Characters with no PC glyph above 7Fh are dropped.
    uint8_t lead = uint8_t(in[0]);
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4) return 1; // not a lead byte: dropped
    char32_t code_point = lead & (0x3F >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        if (i >= in.size()) return final ? in.size() : 0;
        uint8_t b = uint8_t(in[i]);
        if ((b & 0xC0) != 0x80) return i; // broken character: dropped up to here
        code_point = (code_point << 6) | (b & 0x3F);
    }
    int code = pc_code_of_glyph(code_point);
    if (code >= 0x80) key = KeyStroke{uint8_t(code), 0};
    return length;
}

void KeyDecoder::emit_byte(uint8_t b) {
    bool was_cr = after_cr_;
    after_cr_ = b == 0x0D;
    if (b == 0x0A && source_ == Source::stream) {
        if (!was_cr) keys_.push_back(byte_key(0x0D)); // a line end in piped input: Enter
        return;
    }
    keys_.push_back(byte_key(b));
}

} // namespace qp

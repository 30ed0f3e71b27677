// Turns the bytes a keyboard sends (a terminal in raw mode, or piped input)
// into PC keystrokes: character code and scan code, as the BIOS keyboard
// service reports them. Pure: bytes in, keystrokes out; the caller owns the
// clock and says when a held Esc has waited long enough to stand alone.
#pragma once

#include "platform/bios.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp {

class KeyDecoder {
public:
    enum class Source {
        // A terminal in raw mode: Enter sends CR, Ctrl-J sends LF, typed text
        // is UTF-8, and an ESC with another key right behind it is Alt plus
        // that key.
        terminal,
        // Piped bytes: CR, LF and CR LF each end a line, other bytes are PC
        // codes, an ESC is always the Esc key and what follows it is typed (a
        // script sends the PC's keys, not a terminal's sequences).
        stream,
    };

    // What a terminal key the PC keyboard has no code for gives (F11, Alt
    // with an arrow, a sequence of no known key): an extended key with a
    // scan code that no PC key has, which the line editor refuses.
    static constexpr KeyStroke unknown_key{0, 0xFF};

    explicit KeyDecoder(Source source) : source_(source) {}

    // A key sequence this terminal sends (from its terminfo entry), beyond the
    // ESC [ and ESC O forms understood anyway. Sequences that do not start with
    // ESC are ignored: single bytes keep their PC meaning.
    void add_sequence(std::string_view bytes, KeyStroke key);

    // Bytes as they arrive; a sequence may be split anywhere.
    void feed(std::string_view bytes);

    // The next complete keystroke, oldest first.
    std::optional<KeyStroke> next();

    // The held bytes begin a key sequence that more bytes may complete (an Esc
    // that may start a sequence, a partial sequence, a partial UTF-8 character).
    bool waiting_for_more() const { return !held_.empty(); }

    // A complete keystroke waits to be taken.
    bool has_key() const { return !keys_.empty(); }

    // No more bytes came in time, or the input ended: the held bytes are taken
    // as they stand (an Esc alone is the Esc key; a partial sequence is Alt
    // with its second character and the rest as typed).
    void expire();

private:
    // Decodes from the front of held_; `final` means no more bytes will
    // complete what is held.
    void decode(bool final);
    // Length of the key sequence at the front of `in` and the key it stands
    // for (none for a sequence of a key the PC keyboard service does not
    // report); 0 when more bytes are needed.
    size_t decode_escape(std::string_view in, bool final, std::optional<KeyStroke>& key) const;
    // ESC and the key behind it, from a terminal: Alt plus that key.
    size_t decode_alt(std::string_view in, bool final, std::optional<KeyStroke>& key) const;
    size_t decode_utf8(std::string_view in, bool final, std::optional<KeyStroke>& key) const;
    void emit_byte(uint8_t byte);

    Source source_;
    std::vector<std::pair<std::string, KeyStroke>> sequences_;
    std::string held_;
    std::deque<KeyStroke> keys_;
    bool after_cr_ = false; // the last byte was a CR: an LF right after it belongs to it
};

} // namespace qp

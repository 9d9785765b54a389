// A bounded reader of PEP 3118 format strings.
//
// Grammar read here, the subset NumPy and the struct module produce (numpy emits, for a
// record of six doubles, "T{d:lat:d:lon:d:alt:d:lat_dot:d:lon_dot:d:alt_dot:}"):
//
//     sequence := item*
//     item     := [ "(" int ("," int)* ")" ] [ order ] [ int ] type [ ":" name ":" ]
//     type     := "T{" sequence "}" | "d" | any other type character (refused)
//     order    := "@" | "=" | "<" | "^" (native on this little-endian host)
//               | ">" | "!" (refused)
//
// Only native float64 items are counted; everything else makes the whole format unacceptable.
// Refusing a big-endian marker anywhere sidesteps the question of how far a marker reaches.
#include "record_format.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "../common/double_buffers.hpp"

namespace tavrolin::state {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "formats are read for a little-endian host");

constexpr std::size_t kMaxFormatLength = 4096;
constexpr int kMaxNesting = 32;
// Far above any record the module accepts; keeps every product of counts in range.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 24;

class FormatReader {
  public:
    explicit FormatReader(std::string_view text) : text_(text) {}

    // Count of native doubles in the whole format, or -1.
    long read() {
        std::uint64_t count = 0;
        if (!sequence(false, 0, count) || pos_ != text_.size()) {
            return -1;
        }
        return static_cast<long>(count);
    }

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_spaces() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n')) {
            ++pos_;
        }
    }

    static bool multiply(std::uint64_t& value, std::uint64_t factor) {
        if (factor != 0 && value > kMaxValues / factor) {
            return false;
        }
        value *= factor;
        return value <= kMaxValues;
    }

    // A decimal number; false when absent is not allowed, on overflow, or on no digits.
    bool number(std::uint64_t& value) {
        if (at_end() || peek() < '0' || peek() > '9') {
            return false;
        }
        value = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(peek() - '0');
            if (value > kMaxValues) {
                return false;
            }
            ++pos_;
        }
        return true;
    }

    bool shape(std::uint64_t& repeat) {
        ++pos_;  // '('
        while (true) {
            skip_spaces();
            std::uint64_t extent = 0;
            if (!number(extent) || !multiply(repeat, extent)) {
                return false;
            }
            skip_spaces();
            if (at_end()) {
                return false;
            }
            if (peek() == ')') {
                ++pos_;
                return true;
            }
            if (peek() != ',') {
                return false;
            }
            ++pos_;
        }
    }

    bool name() {
        ++pos_;  // opening ':'
        const std::size_t close = text_.find(':', pos_);
        if (close == std::string_view::npos) {
            return false;
        }
        pos_ = close + 1;
        return true;
    }

    bool sequence(bool in_struct, int depth, std::uint64_t& count) {
        while (true) {
            skip_spaces();
            if (at_end()) {
                return !in_struct;
            }
            if (peek() == '}') {
                if (!in_struct) {
                    return false;
                }
                ++pos_;
                return true;
            }
            std::uint64_t repeat = 1;
            if (peek() == '(' && !shape(repeat)) {
                return false;
            }
            if (at_end()) {
                return false;
            }
            switch (peek()) {
                case '@':
                case '=':
                case '<':
                case '^':
                    ++pos_;
                    break;
                case '>':
                case '!':
                    return false;
                default:
                    break;
            }
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                std::uint64_t times = 0;
                if (!number(times) || !multiply(repeat, times)) {
                    return false;
                }
            }
            if (at_end()) {
                return false;
            }
            std::uint64_t values = 0;
            if (peek() == 'T' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') {
                if (depth + 1 > kMaxNesting) {
                    return false;
                }
                pos_ += 2;
                if (!sequence(true, depth + 1, values)) {
                    return false;
                }
            } else if (peek() == 'd') {
                ++pos_;
                values = 1;
            } else {
                return false;
            }
            if (!multiply(values, repeat)) {
                return false;
            }
            count += values;
            if (count > kMaxValues) {
                return false;
            }
            if (!at_end() && peek() == ':' && !name()) {
                return false;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

long native_float64_count(const char* format) {
    if (format == nullptr) {
        return -1;
    }
    const std::size_t length = strnlen(format, kMaxFormatLength + 1);
    if (length > kMaxFormatLength) {
        return -1;
    }
    const std::string_view text(format, length);
    return is_native_double_format(text) ? 1 : FormatReader(text).read();
}

bool is_native_float64(const char* format, std::ptrdiff_t itemsize) {
    return itemsize == 8 && format != nullptr &&
           is_native_double_format(std::string_view(format, strnlen(format, 3)));
}

bool is_float64_record(const char* format, std::ptrdiff_t itemsize, long count) {
    return itemsize == static_cast<std::ptrdiff_t>(count) * 8 &&
           native_float64_count(format) == count;
}

}  // namespace tavrolin::state

// Builds small DVI and XDV byte streams for tests of the walkers and the instruction table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvibuild {

class Builder {
public:
    explicit Builder(std::uint8_t id = 7, const std::string& comment = "") {
        b.push_back(247);
        b.push_back(id);
        be(25400000, 4);
        be(473628672, 4);
        be(1000, 4);
        b.push_back(static_cast<std::uint8_t>(comment.size()));
        b.insert(b.end(), comment.begin(), comment.end());
    }
    std::size_t size() const { return b.size(); }

    Builder& be(std::uint64_t v, int k) {
        for (int i = k - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Builder& op(std::uint8_t o) {
        b.push_back(o);
        return *this;
    }
    Builder& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A BOP with counts (page, 0, ...) and the back pointer to the previous BOP.
    Builder& bop() {
        const std::uint64_t here = b.size();
        b.push_back(139);
        be(++pages_, 4);
        for (int i = 1; i < 10; ++i) be(0, 4);
        be(last_bop_, 4);
        last_bop_ = here;
        return *this;
    }
    Builder& eop() { return op(140); }
    Builder& special(const std::string& s, int k = 1) {
        op(static_cast<std::uint8_t>(238 + k)).be(s.size(), k);
        return text(s);
    }
    Builder& fnt_def(std::uint32_t font, const std::string& name, int k = 1) {
        op(static_cast<std::uint8_t>(242 + k)).be(font, k);
        be(0x12345678, 4).be(655360, 4).be(655360, 4);
        b.push_back(0);
        b.push_back(static_cast<std::uint8_t>(name.size()));
        return text(name);
    }
    // The optional fields hold zero, the colour (flag 0x0200) rgba.
    Builder& native_font_def(std::uint32_t font, std::uint16_t flags, const std::string& name, std::uint32_t rgba = 0) {
        op(252).be(font, 4).be(655360, 4).be(flags, 2);
        b.push_back(static_cast<std::uint8_t>(name.size()));
        text(name).be(0, 4);  // face index
        for (std::uint16_t f : {0x0200, 0x1000, 0x2000, 0x4000})
            if (flags & f) be(f == 0x0200 ? rgba : 0, 4);
        return *this;
    }
    Builder& glyphs(std::uint16_t count) {
        op(253).be(65536, 4).be(count, 2);
        for (int i = 0; i < count * 10; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return *this;
    }
    Builder& text_glyphs(std::uint16_t t, std::uint16_t count) {
        op(254).be(t, 2);
        for (int i = 0; i < t; ++i) be(0x41 + i, 2);
        be(65536, 4).be(count, 2);
        for (int i = 0; i < count * 10; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return *this;
    }
    // A page with a few characters, a rule and a special.
    Builder& page(const std::string& chars = "abc") {
        bop().op(171).text(chars).op(132).be(1000, 4).be(2000, 4).special("color push");
        return eop();
    }
    Builder& post() {
        const std::uint64_t here = b.size();
        op(248).be(last_bop_, 4).be(25400000, 4).be(473628672, 4).be(1000, 4);
        be(0x3fffffff, 4).be(0x3fffffff, 4).be(100, 2).be(pages_, 2);
        op(249).be(here, 4).op(b[1]);
        std::size_t pad = 4;
        while ((b.size() + pad) % 4 != 0) ++pad;
        b.insert(b.end(), pad, 223);
        return *this;
    }

    std::vector<std::uint8_t> b;

private:
    std::uint32_t pages_ = 0;
    std::uint64_t last_bop_ = 0xffffffff;
};

}  // namespace dvibuild

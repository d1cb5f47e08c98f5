// The Type 1 charstring interpreter (the state of a description is described
// in t1cff_glyph.h). Operators follow Adobe's Type 1 format; the othersubrs
// for flex (0, 1, 2) and hint replacement (3) are interpreted, others only
// hand their arguments back to `pop`.
#include <cmath>
#include <cstring>
#include <new>

#include "t1cff_glyph.h"

namespace t1cff {

namespace {

// Coordinates beyond this cannot come from a sane font; keeping every stored
// value below it keeps the 1/65536 rounding of stems and the CFF encoders exact.
constexpr double kCoordLimit = 1099511627776.0;  // 2^40

bool sane(double v) { return std::isfinite(v) && std::fabs(v) < kCoordLimit; }

void fail(glyph* g) { g->error = true; }

// Spends one unit of the glyph's work budget; false (and the glyph failed)
// when it was already spent.
bool spend(glyph* g) {
    if (g->work >= kWorkLimit) {
        fail(g);
        return false;
    }
    g->work++;
    return true;
}

bool push(glyph* g, double v) {
    if (g->sp >= kMaxStack) {
        fail(g);
        return false;
    }
    g->stack[g->sp++] = v;
    return true;
}

// The stack holds the arguments, then their count, then the othersubr number on top. For 50 100
// 200 3 0, number is 0, count is 3 and args points at the 50. Results are left for later pop
// operators.
void call_othersubr(glyph* g) {
    if (g->sp < 2) return fail(g);
    const double number = g->stack[g->sp - 1];
    const double count = g->stack[g->sp - 2];
    if (!(number >= INT32_MIN && number <= INT32_MAX) || !(count >= 0 && count <= g->sp - 2)) return fail(g);
    const int other = int(number), n = int(count);
    const double* args = g->stack + (g->sp - 2 - n);
    g->result_count = 0;
    g->result_next = 0;
    // Flex starts: the current point is remembered, and do_move collects the moves that follow
    // instead of emitting them.
    if (other == 1 && n == 0) {
        g->flex = true;
        g->flex_x = g->x;
        g->flex_y = g->y;
        g->flex_count = 0;
    } else if (other == 2 && n == 0) {
        // The move before it was recorded by do_move.
    } else if (other == 0 && n == 3) {
        if (g->flex) {
            g->flex = false;
            // Seven moves are needed: one to the reference point and six to the points of two
            // curves.
            if (g->flex_count != 7) return fail(g);
            double v[13];
            // The reference point is not a curve point, so its move is added into the first one.
            // From 0,0 with moves 10,5 and -5,-5 the first stored point is 5,0.
            double px = g->flex_x + g->flex_moves[0][0], py = g->flex_y + g->flex_moves[0][1];
            for (int k = 1; k <= 6; k++) {
                px += g->flex_moves[k][0];
                py += g->flex_moves[k][1];
                v[2 * (k - 1)] = px;
                v[2 * (k - 1) + 1] = py;
            }
            v[12] = args[0];
            path_op(g);
            it_add(g, ITEM_FLEX, v, 13);
            g->flexes++;
        }
        // pop hands these out in this order, so 100 200 as the last two arguments reach
        // setcurrentpoint as x 100 and y 200.
        g->results[0] = args[1];
        g->results[1] = args[2];
        g->result_count = 2;
    } else if (other == 3 && n == 1) {
        g->stems.clear();
        // Raising the generation makes the filled stem slots count as empty in stem_add without
        // clearing the table, so it must go together with stems.clear().
        g->generation++;
        g->stems_changed = true;
        g->hint_replacements++;
        // The argument is the number of the subroutine that declares the new stems; the usual pop
        // and callsubr after this run it.
        g->results[0] = args[0];
        g->result_count = 1;
    } else {
        g->result_count = n < 16 ? n : 16;
        std::memcpy(g->results, args, sizeof(double) * size_t(g->result_count));
    }
    g->sp -= n + 2;
}

// Reads one number at cs[*pos] (b is its first byte); false when it runs past the end.
bool read_number(const unsigned char* cs, size_t length, size_t* pos, int b, double* v) {
    // Expects b to be 32 or more. The bytes 250 255 give 3 * 256 + 255 + 108 = 1131.
    if (b <= 246) {
        *v = b - 139;
        return true;
    }
    if (b <= 254) {
        if (*pos >= length) return false;
        const int next = cs[(*pos)++];
        *v = b <= 250 ? (b - 247) * 256 + next + 108 : -(b - 251) * 256 - next - 108;
        return true;
    }
    if (length - *pos < 4) return false;
    const uint32_t u = uint32_t(cs[*pos]) << 24 | uint32_t(cs[*pos + 1]) << 16 | uint32_t(cs[*pos + 2]) << 8 |
                       uint32_t(cs[*pos + 3]);
    *pos += 4;
    *v = int32_t(u);
    return true;
}

// Interprets one charstring at the current depth.
void interpret(glyph* g, const unsigned char* cs, size_t length) {
    size_t pos = 0;
    double* const s = g->stack;
    while (pos < length && !g->end && !g->error) {
        if (!spend(g)) return;
        const int b = cs[pos++];
        if (b >= 32) {
            double v;
            if (!read_number(cs, length, &pos, b, &v)) return fail(g);
            if (!push(g, v)) return;
            continue;
        }
        int op = b;
        if (b == 12) {
            if (pos >= length) return fail(g);
            // Two-byte operators move to 100 and up, clear of the one-byte codes below 32: 12 16
            // becomes 116.
            op = 100 + cs[pos++];
        }
        // Operators that need k operands fail the glyph with fewer on the stack.
        auto needs = [&](int k) {
            if (g->sp >= k) return true;
            fail(g);
            return false;
        };
        const double* a = s + g->sp;  // a[-1] is the top
        bool clear = true;
        switch (op) {
            case 1:  // hstem
                if (!needs(2)) return;
                stem_add(g, 1, a[-2] + g->sby, a[-1]);
                break;
            case 3:  // vstem
                if (!needs(2)) return;
                // Stem positions are relative to the side bearing, so hsbw or sbw must have run
                // before: with sbx 50, "10 20 vstem" gives position 60 and width 20.
                stem_add(g, 0, a[-2] + g->sbx, a[-1]);
                break;
            case 4:  // vmoveto
                if (!needs(1)) return;
                do_move(g, 0, a[-1]);
                break;
            case 5:  // rlineto
                if (!needs(2)) return;
                do_line(g, a[-2], a[-1]);
                break;
            case 6:  // hlineto
                if (!needs(1)) return;
                do_line(g, a[-1], 0);
                break;
            case 7:  // vlineto
                if (!needs(1)) return;
                do_line(g, 0, a[-1]);
                break;
            case 8:  // rrcurveto
                if (!needs(6)) return;
                do_curve(g, a[-6], a[-5], a[-4], a[-3], a[-2], a[-1]);
                break;
            case 10: {  // callsubr
                if (!needs(1)) return;
                const double index = a[-1];
                const auto& subrs = g->font->subrs;
                if (!(index >= 0 && index < double(subrs.size())) || !subrs[size_t(index)].defined) return fail(g);
                // Just the index is popped: values below it are the subroutine's arguments, and
                // what it leaves on the stack stays for the caller.
                g->sp--;
                const auto& sub = subrs[size_t(index)].bytes;
                run(g, sub.data(), sub.size());
                clear = false;
                break;
            }
            case 11:  // return
                return;
            case 13:  // hsbw
                if (!needs(2)) return;
                g->sbx = a[-2];
                g->sby = 0;
                g->width = a[-1];
                g->x = g->sbx;
                g->y = 0;
                break;
            case 14:  // endchar
                g->end = true;
                break;
            case 21:  // rmoveto
                if (!needs(2)) return;
                do_move(g, a[-2], a[-1]);
                break;
            case 22:  // hmoveto
                if (!needs(1)) return;
                do_move(g, a[-1], 0);
                break;
            case 30:  // vhcurveto
                if (!needs(4)) return;
                do_curve(g, 0, a[-4], a[-3], a[-2], a[-1], 0);
                break;
            case 31:  // hvcurveto
                if (!needs(4)) return;
                do_curve(g, a[-4], 0, a[-3], a[-2], 0, a[-1]);
                break;
            case 101:  // vstem3
                if (!needs(6)) return;
                for (int k = 0; k < 3; k++) stem_add(g, 0, a[-6 + 2 * k] + g->sbx, a[-5 + 2 * k]);
                break;
            case 102:  // hstem3
                if (!needs(6)) return;
                for (int k = 0; k < 3; k++) stem_add(g, 1, a[-6 + 2 * k] + g->sby, a[-5 + 2 * k]);
                break;
            case 106: {  // seac
                if (!needs(5)) return;
                g->seac = true;
                // Corrects the accent's offset for the side bearings: sbx 60, an accent bearing of
                // 40 and an offset of 100 give 120. Nothing is drawn here; only the offset and the
                // two character codes are stored.
                g->accent_x = a[-4] + g->sbx - a[-5];
                g->accent_y = a[-3];
                if (!sane(g->accent_x) || !sane(g->accent_y)) return fail(g);
                g->base_code = a[-2] >= INT32_MIN && a[-2] <= INT32_MAX ? int(a[-2]) : -1;
                g->accent_code = a[-1] >= INT32_MIN && a[-1] <= INT32_MAX ? int(a[-1]) : -1;
                g->end = true;
                break;
            }
            case 107:  // sbw
                if (!needs(4)) return;
                g->sbx = a[-4];
                g->sby = a[-3];
                g->width = a[-2];
                g->x = g->sbx;
                g->y = g->sby;
                break;
            case 112: {  // div
                if (!needs(2)) return;
                if (a[-1] == 0) return fail(g);
                const double q = a[-2] / a[-1];
                if (!std::isfinite(q)) return fail(g);
                // The quotient replaces both operands and the stack is kept, since the result is
                // an operand for a later operator: 300 2 div leaves 150.
                s[g->sp - 2] = q;
                g->sp--;
                clear = false;
                break;
            }
            case 116:  // callothersubr
                call_othersubr(g);
                clear = false;
                break;
            case 117:  // pop
                // Results come out first to last, then 0 when none remain. Unlike push, a full
                // stack drops the value without failing the glyph.
                if (g->sp < kMaxStack)
                    s[g->sp++] = g->result_next < g->result_count ? g->results[g->result_next++] : 0;
                clear = false;
                break;
            case 133:  // setcurrentpoint
                if (!needs(2)) return;
                g->x = a[-2];
                g->y = a[-1];
                break;
            default:  // closepath, dotsection and unknown operators
                break;
        }
        if (clear) g->sp = 0;
    }
}

}  // namespace

// Recurses with interpret through callsubr, with depth as the bound. A memory failure becomes a
// failed glyph at the level where it happens, and the catch falls through to the decrement, so
// depth is restored either way.
void run(glyph* g, const unsigned char* cs, size_t length) {
    if (g->error) return;
    if (g->depth > kMaxDepth) return fail(g);
    g->depth++;
    try {
        interpret(g, cs, length);
    } catch (const std::bad_alloc&) {
        fail(g);
    }
    g->depth--;
}

// Appends nothing when a value is out of range, as the glyph fails first. count must not exceed
// the room in the item's v; the largest item built here is flex with 13.
void it_add(glyph* g, int kind, const double* values, int count) {
    item it{};
    it.kind = kind;
    for (int k = 0; k < count; k++) {
        // Hint-set indices are small; coordinates must stay in range for the writer.
        if (!sane(values[k])) return fail(g);
        it.v[k] = values[k];
    }
    g->items.push_back(it);
}

// Called before each drawing item so that a changed stem set is written ahead of it. Stems
// declared in a row collapse into one hint set, stored when drawing resumes; the item holds its
// index.
void path_op(glyph* g) {
    if (!g->stems_changed) return;
    g->stems_changed = false;
    // Copying the set is charged by its size, so frequent hint replacement also uses up the
    // budget.
    g->work += int(g->stems.size());
    if (g->work > kWorkLimit) return fail(g);
    g->hint_sets.push_back(hint_set{g->stems});
    const double index = double(g->hint_sets.size() - 1);
    it_add(g, ITEM_HINTS, &index, 1);
}

void do_move(glyph* g, double dx, double dy) {
    if (g->flex) {
        // Moves past 16 are not stored, but 16 already differs from the 7 that flex needs, so the
        // glyph fails when the flex ends.
        if (g->flex_count < 16) {
            g->flex_moves[g->flex_count][0] = dx;
            g->flex_moves[g->flex_count][1] = dy;
            g->flex_count++;
        }
        g->x += dx;
        g->y += dy;
        return;
    }
    path_op(g);
    g->x += dx;
    g->y += dy;
    const double v[2] = {g->x, g->y};
    it_add(g, ITEM_MOVE, v, 2);
}

void do_line(glyph* g, double dx, double dy) {
    path_op(g);
    g->x += dx;
    g->y += dy;
    const double v[2] = {g->x, g->y};
    it_add(g, ITEM_LINE, v, 2);
}

// Each pair is relative to the point before it. From 100,100 the operands 0 50 30 20 40 0 give
// 100,150, then 130,170, then 170,170.
void do_curve(glyph* g, double dx1, double dy1, double dx2, double dy2, double dx3, double dy3) {
    path_op(g);
    double v[6];
    v[0] = g->x + dx1;
    v[1] = g->y + dy1;
    v[2] = v[0] + dx2;
    v[3] = v[1] + dy2;
    v[4] = v[2] + dx3;
    v[5] = v[3] + dy3;
    g->x = v[4];
    g->y = v[5];
    it_add(g, ITEM_CURVE, v, 6);
}

// Adds a stem unless the current set already has it, looked up in a hash table with linear
// probing. Stems are equal when direction and both keys match; the raw doubles are not compared.
void stem_add(glyph* g, int horizontal, double position, double width) {
    if (!sane(position) || !sane(width)) return fail(g);
    const int64_t kp = stem_key(position), kw = stem_key(width);
    const uint64_t h = uint64_t(horizontal) ^ (uint64_t(kp) * 0x9e3779b97f4a7c15ull) ^
                       (uint64_t(kw) * 0xc2b2ae3d27d4eb4full);
    unsigned slot = unsigned((h ^ (h >> 29)) & (kStemSlots - 1));
    for (;;) {
        // Paying for each probe also bounds the loop when the table is crowded.
        if (!spend(g)) return;
        stem_slot& s = g->stem_slots[slot];
        // The stamp is tested before the index is used, because a slot from an earlier generation
        // may point past the end of the current stem list.
        if (s.stamp != g->generation) {
            if (int(g->stems.size()) >= kMaxStems) return fail(g);
            s.stamp = g->generation;
            s.index = int(g->stems.size());
            g->stems.push_back(stem{horizontal, position, width});
            g->stems_changed = true;
            return;
        }
        const stem& have = g->stems[size_t(s.index)];
        if (have.horizontal == horizontal && stem_key(have.position) == kp && stem_key(have.width) == kw) return;
        slot = (slot + 1) & (kStemSlots - 1);
    }
}

}  // namespace t1cff

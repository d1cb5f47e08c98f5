// Control-sequence hash and primitive lookup.
#include "xetex-hash.h"

#include "xetex-errors.h"
#include "xetex-globals.h"
#include "xetex-stringpool.h"

namespace qx {

// Looks up or enters control-sequence names held in buffer and primitives given by string number.
// Both lookups hash by doubling and adding modulo a prime, then follow next links from the home
// slot until a match or a next of 0. On a miss, no_new_control_sequence makes them return
// undefined_control_sequence or 0; otherwise they fill the slot where the chain ended if it has no
// text, or link a fresh slot after it.
int32_t id_lookup(int32_t j, int32_t l) {
    int32_t h = 0;
    int32_t units = 0;
    if (l >= 1) {
        h = buffer[j] % hash_prime;
        for (int32_t k = j + 1; k < j + l; ++k) {
            h = h + h + buffer[k];
            while (h >= hash_prime) h -= hash_prime;
        }
        // Names are stored as UTF-16, so a scalar from 0x10000 up counts twice: three scalars with
        // one such give 4 units.
        units = l;
        for (int32_t k = j; k < j + l; ++k)
            if (buffer[k] >= 0x10000) ++units;
    }
    int32_t p = h + hash_base;
    for (;;) {
        if (hash[p].text > 0 && length(hash[p].text) == units && str_eq_buf(hash[p].text, j)) return p;
        if (hash[p].next == 0) break;
        p = hash[p].next;
    }
    if (no_new_control_sequence) return undefined_control_sequence;
    if (hash[p].text > 0) {
        int32_t fresh;
        if (hash_high < hash_extra) {
            ++hash_high;
            fresh = eqtb_size + hash_high;
        } else {
            do {
                if (hash_used == hash_base) overflow("hash size", hash_size + hash_extra);
                --hash_used;
            } while (hash[hash_used].text != 0);
            fresh = hash_used;
        }
        hash[p].next = fresh;
        p = fresh;
    }
    // Store the name as a new string in front of a pending string, which moves up.
    if (pool_ptr + units > pool_size) overflow("pool size", pool_size - init_pool_ptr);
    pool_pointer pending_start = str_start[str_ptr - first_pool_string];
    int32_t d = pool_ptr - pending_start;
    // Runs from the top down because the two ranges overlap when units is less than d; upwards,
    // units not yet moved would be overwritten.
    for (pool_pointer k = pool_ptr - 1; k >= pending_start; --k) str_pool[k + units] = str_pool[k];
    pool_ptr = pending_start;
    for (int32_t k = j; k < j + l; ++k) {
        UnicodeScalar c = buffer[k];
        if (c >= 0x10000) {
            // For c = 0x1F600 the pair is 0xD83D, 0xDE00.
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xD800 + ((c - 0x10000) >> 10));
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xDC00 + (c & 0x3FF));
        } else {
            str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
        }
    }
    hash[p].text = make_string();
    pool_ptr += d;
    return p;
}

int32_t prim_lookup(str_number s) {
    if (s < 0) return 0;
    int32_t h;
    int32_t len;
    pool_pointer j = 0;
    if (s < first_pool_string) {
        h = s % prim_prime;
        len = 1;
    } else {
        j = str_start[s - first_pool_string];
        // The string at str_ptr is still being built, so its end is pool_ptr.
        len = s == str_ptr ? pool_ptr - j : length(s);
        h = str_pool[j];
        for (pool_pointer k = j + 1; k < j + len; ++k) {
            h = h + h + str_pool[k];
            while (h >= prim_prime) h -= prim_prime;
        }
    }
    // Slots start at 1, which leaves 0 free to mean not found.
    int32_t p = h + 1;
    for (;;) {
        int32_t t = prim[p].text;
        if (t > 0 && t <= first_pool_string) {
            if (t == s + 1) return p;
        } else if (t > first_pool_string && s >= first_pool_string) {
            str_number name = t - 1;
            if (length(name) == len) {
                pool_pointer a = str_start[name - first_pool_string];
                bool same = true;
                for (int32_t k = 0; k < len && same; ++k) same = str_pool[a + k] == str_pool[j + k];
                if (same) return p;
            }
        }
        if (prim[p].next == 0) break;
        p = prim[p].next;
    }
    if (no_new_control_sequence) return 0;
    if (prim[p].text > 0) {
        do {
            if (prim_used == 1) overflow("primitive size", prim_size);
            --prim_used;
        } while (prim[prim_used].text != 0);
        prim[p].next = prim_used;
        p = prim_used;
    }
    // Adding 1 keeps string 0 apart from an empty slot, whose text is 0.
    prim[p].text = s + 1;
    return p;
}

}  // namespace qx

// The value stack: a builder for typed, nested values (null, numbers, booleans,
// references, arrays, dictionaries, strings, hexadecimal strings and names) in
// one growing byte array. Producers push values and open/close containers one
// call at a time; the consumer closes the top level and reads the values back
// through 64-bit handles.
//
// Handles are valid only between vstack_get_values/get_arguments/get_floats and
// the next push; every reader checks this and throws "<reader>: invalid context"
// otherwise.
//
// Numbers are kept as doubles so that integers written in commands (offsets,
// lengths, pages) stay exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"

typedef uint64_t vstack_val;

enum : int {
    VAL_NUMBER = 2,
    VAL_BOOL = 3,
    VAL_NULL = 4,
    VAL_STRING = 5,
    VAL_HEXSTRING = 6,
    VAL_NAME = 7,
    VAL_ARRAY = 8,
    VAL_DICT = 9,
    VAL_REF = 10,
};

enum : uint32_t { VSTACK_MAX_LENGTH = 0xFFFFFF };

struct vstack {
    int32_t string_mode;  // 0 none, 1 string, 2 hexadecimal string, 3 name
    int32_t string_len;
    int32_t kind;         // 0 top level, 1 array, 2 dictionary
    int32_t count;
    int32_t start;
    unsigned char* data;
    uint64_t len;
    uint64_t cap;
    uint64_t readable;    // bytes the current handles may point into
};

vstack* vstack_new(qvl_ctx* ctx);
void vstack_free(qvl_ctx* ctx, vstack* vs);
void vstack_reset(vstack* vs);

void vstack_push_null(qvl_ctx* ctx, vstack* vs);
void vstack_push_number(qvl_ctx* ctx, vstack* vs, double value);
void vstack_push_bool(qvl_ctx* ctx, vstack* vs, int value);
void vstack_push_ref(qvl_ctx* ctx, vstack* vs, uint32_t object, uint32_t generation);
void vstack_begin_array(qvl_ctx* ctx, vstack* vs);
void vstack_begin_dict(qvl_ctx* ctx, vstack* vs);
void vstack_end_array(qvl_ctx* ctx, vstack* vs);
void vstack_end_dict(qvl_ctx* ctx, vstack* vs);
void vstack_begin_string(qvl_ctx* ctx, vstack* vs);
void vstack_begin_hexstring(qvl_ctx* ctx, vstack* vs);
void vstack_begin_name(qvl_ctx* ctx, vstack* vs);
void vstack_push_char(qvl_ctx* ctx, vstack* vs, int byte);
void vstack_push_chars(qvl_ctx* ctx, vstack* vs, const void* bytes, size_t n);
void vstack_end_string(qvl_ctx* ctx, vstack* vs);
void vstack_end_hexstring(qvl_ctx* ctx, vstack* vs);
void vstack_end_name(qvl_ctx* ctx, vstack* vs);

vstack_val vstack_get_values(qvl_ctx* ctx, vstack* vs);
void vstack_get_arguments(qvl_ctx* ctx, vstack* vs, vstack_val* out, int n);
void vstack_get_floats(qvl_ctx* ctx, vstack* vs, float* out, int n);

inline int val_kind(vstack_val v) { return static_cast<int>(v & 0xF); }
// Length of a string/name, element count of an array or dictionary.
inline uint32_t val_length(vstack_val v) { return static_cast<uint32_t>((v >> 4) & 0x0FFFFFFF); }
inline bool val_bool_of(vstack_val v) { return ((v >> 32) & 1) != 0; }

vstack_val val_array_get(qvl_ctx* ctx, const vstack* vs, vstack_val array, int i);
vstack_val val_dict_get_key(qvl_ctx* ctx, const vstack* vs, vstack_val dict, int i);
vstack_val val_dict_get_value(qvl_ctx* ctx, const vstack* vs, vstack_val dict, int i);
const char* val_string(qvl_ctx* ctx, const vstack* vs, vstack_val v);
const char* val_as_string(qvl_ctx* ctx, const vstack* vs, vstack_val v);
const char* val_as_name(qvl_ctx* ctx, const vstack* vs, vstack_val v);
// The number's value; any other kind throws "val_number: value is not a number".
double val_number(qvl_ctx* ctx, const vstack* vs, vstack_val v);
// A boolean's value; any other kind throws "val_bool: value is not a bool".
bool val_bool(qvl_ctx* ctx, vstack_val v);
// The object number of a reference.
uint32_t val_ref_object(vstack_val v);

bool vstack_at_top_level(const vstack* vs);
bool vstack_in_string(const vstack* vs);
bool vstack_in_name(const vstack* vs);
bool vstack_in_dict(const vstack* vs);
bool vstack_in_dict_value(const vstack* vs);
bool vstack_in_array(const vstack* vs);

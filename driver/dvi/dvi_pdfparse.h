// The tokenizer of PDF content-stream code found in specials: one command at a
// time, operands pushed on a value stack, the operator returned as a code.
// The text comes from the document: every read stays inside [cursor, end) and
// every malformed token is thrown through the context.
#pragma once

#include "context.h"

struct vstack;

enum : int {
    PDF_NONE = 0,
    PDF_w,
    PDF_J,
    PDF_j,
    PDF_M,
    PDF_d,
    PDF_ri,
    PDF_i,
    PDF_gs,
    PDF_q,
    PDF_Q,
    PDF_cm,
    PDF_m,
    PDF_l,
    PDF_c,
    PDF_v,
    PDF_y,
    PDF_h,
    PDF_re,
    PDF_S,
    PDF_s,
    PDF_f,
    PDF_F,
    PDF_f_star,
    PDF_B,
    PDF_B_star,
    PDF_b,
    PDF_b_star,
    PDF_n,
    PDF_W,
    PDF_W_star,
    PDF_BT,
    PDF_ET,
    PDF_Tc,
    PDF_Tw,
    PDF_Tz,
    PDF_TL,
    PDF_Tf,
    PDF_Tr,
    PDF_Ts,
    PDF_Td,
    PDF_TD,
    PDF_Tm,
    PDF_T_star,
    PDF_Tj,
    PDF_TJ,
    PDF_quote,
    PDF_dquote,
    PDF_d0,
    PDF_d1,
    PDF_CS,
    PDF_cs,
    PDF_SC,
    PDF_sc,
    PDF_SCN,
    PDF_scn,
    PDF_G,
    PDF_g,
    PDF_RG,
    PDF_rg,
    PDF_K,
    PDF_k,
    PDF_sh,
    PDF_Do,
    PDF_MP,
    PDF_DP,
    PDF_BMC,
    PDF_BDC,
    PDF_EMC,
    PDF_BX,
    PDF_EX,
    PDF_OP_LAST = PDF_EX,
};

// Skips whitespace, pushes the operands met and returns the code of the operator
// that ends the command, with *cursor just after it; PDF_NONE with nothing pushed
// when the code ends before a token starts.
int pdf_parse_command(qvl_ctx* ctx, vstack* stack, const char** cursor, const char* end);
// "PDF_m" and so on; "NONE" for 0 and "INVALID" above the table.
const char* pdf_op_name(int code);

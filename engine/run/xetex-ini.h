// Engine run: start-up, initial tables, the run itself and the final clean-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

run_history tt_run_engine(const char* dump_name, const char* input_file_name, int64_t build_date);
void tt_cleanup();
// The start-up of tt_run_engine up to, not including, the primary input: capacities,
// allocation, the start values of every run, the INITEX tables (in INITEX) or the
// format, the clock, the trie and font arrays, the random seed, SyncTeX. Tests use it
// to get fresh tables without reading a file; tt_run_engine runs it first.
void tt_start_run(const char* dump_name, int64_t build_date);
// The first part of tt_start_run, for the capacities reset_capacities() set: allocates
// the stacks and buffers of every run and (in INITEX) the tables a format otherwise
// brings, all zeroed, and sets the start values of every run. tt_cleanup frees them.
// The tests' bare engine lays out its tables through it, so a new stack is added here
// only.
void tt_lay_out_tables();
// The INITEX tables: string pool, mem, eqtb, hash and the primitives.
void tt_build_initex_tables();
// Parts of tt_build_initex_tables, on tables already allocated: the initial
// contents of mem, and those of eqtb.
void initialize_mem();
void initialize_eqtb();
void initialize_math_variables();
// The final clean-up after main control has returned (cur_chr 1 after \dump): ends
// the open input levels, reports open groups and conditionals, and dumps the format
// in INITEX. tt_run_engine runs it before closing the files.
void tt_final_cleanup();

}  // namespace qx

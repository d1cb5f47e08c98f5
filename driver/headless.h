// quarvelle-headless: start-up, the main loop and the orderly end.
//
// State of the main loop (headless.cpp's loop_state; one thread, the only one the
// driver has: every unit is touched from here)
//
//   A turn reads every command standard input holds, inside one change batch of the
//   document, then steps the engine for a short slice, writes pages and answers.
//
//   generation  raised by generation_rule when a batch changed the document or the
//               figure epoch moved; every message about pages carries it.
//   paused      set in stream mode until the editor says to typeset; while set the
//               engine is not stepped.
//   typesetting idle --the engine runs (turn start)--> typesetting (typeset-started sent)
//               typesetting --the engine ended and no raster pass was cut--> idle
//               (typeset-done sent); a new generation returns to idle at once.
//   window      window_completed is set once (per generation or window move) when a page
//               past the window has shipped, and window-done is sent then.
//   raster      raster_pending: a pass is owed (figures changed, or the last pass was
//               cut short: last_cut); last_pages/last_shipped say what the last pass saw.
//
//   Invariants: a message of a turn is flushed before the turn waits or the loop ends;
//   the loop ends only between turns (end of input or a termination signal, which only
//   sets a flag).
#pragma once

// Runs the driver; the return value is the process exit status.
int headless_main(int argc, char** argv);

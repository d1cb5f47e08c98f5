// Temporary files of the figure fence (converted EPS and PSfile figures), kept per
// session. Not built yet: stubs/graphics/fence_tmp_stub.cpp stands in.
#pragma once

void fence_tmp_begin_session(const char* key);

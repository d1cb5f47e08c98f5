// The PDF and DVI/XDV documents: a finished file shown page by page, behind the
// same engine class as a TeX document. Not built yet:
// stubs/controller/engine_docs_stub.cpp stands in (no pages).
#pragma once

#include "engine.h"

struct dvi_hooks;

qvl_engine* qvl_create_pdf_engine(qvl_ctx* ctx, const char* document_name);
qvl_engine* qvl_create_dvi_engine(qvl_ctx* ctx, const char* document_name, dvi_hooks* hooks);

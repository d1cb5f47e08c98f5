// The PDF and DVI/XDV documents: a finished file shown page by page, behind the
// same engine class as a TeX document. The DVI kind reads its file once and draws
// its pages through the incremental DVI index (engine_docs.cpp); the PDF kind draws
// each page as one tile image rendered by PDFium (engine_pdf.cpp).
#pragma once

#include "engine.h"

struct dvi_hooks;

qvl_engine* qvl_create_pdf_engine(qvl_ctx* ctx, const char* document_name);
qvl_engine* qvl_create_dvi_engine(qvl_ctx* ctx, const char* document_name, dvi_hooks* hooks);

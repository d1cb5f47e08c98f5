// Pixmaps and images.
#include "pictures.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Makes, shares and frees two kinds of counted records: pixmaps, and images that get their pixels
// from a pixmap or from lazy operations. A new record starts with one reference, keep adds one,
// and drop frees the record with what it owns when the last one goes. Loading a file reads it,
// detects the format, decodes it, moves the pixels into a pixmap and hands both pixmap and file
// bytes to the image. Errors are thrown through the context, so a function that already holds
// something catches, frees it and rethrows.
enum : int32_t { DEFAULT_DPI = 96 };

// The record starts zeroed, with no samples and owns_samples at 0, so the caller must attach the
// pixels and say who owns them. The stride is set for packed rows: 10 pixels of 4 components give
// 40 bytes.
qvl_pixmap* new_pixmap_record(qvl_ctx* ctx, int width, int height, int components, int alpha) {
    if (width < 0 || height < 0) qvl_throw(ctx, QVL_ERR_FILE, "pixmap dimensions out of range");
    auto* pix = static_cast<qvl_pixmap*>(qvl_calloc(ctx, 1, sizeof(qvl_pixmap)));
    pix->refs = 1;
    pix->w = width;
    pix->h = height;
    pix->n = components;
    pix->alpha = alpha ? 1 : 0;
    pix->stride = static_cast<ptrdiff_t>(width) * components;
    pix->xres = pix->yres = DEFAULT_DPI;
    return pix;
}

// Wraps decoded pixels in a pixmap that takes them over.
qvl_pixmap* pixmap_from_raster(qvl_ctx* ctx, qvl_raster* raster) {
    qvl_pixmap* pix = nullptr;
    // If the record cannot be made, the raster is freed here before the error goes on, so the
    // caller must not free it again.
    qvl_try(ctx) { pix = new_pixmap_record(ctx, raster->width, raster->height, raster->components, raster->alpha); }
    qvl_catch(ctx) {
        qvl_raster_free(raster);
        qvl_rethrow(ctx);
    }
    pix->samples = raster->pixels;
    pix->owns_samples = 1;
    // The pixels now belong to the pixmap; clearing the pointer leaves them with a single owner.
    raster->pixels = nullptr;
    // The fallback goes into the pixmap only. The raster keeps its own values, which
    // qvl_new_image_from_file still reads for the raw resolution.
    pix->xres = raster->xres > 0 ? raster->xres : DEFAULT_DPI;
    pix->yres = raster->yres > 0 ? raster->yres : DEFAULT_DPI;
    return pix;
}

// Fields not set here stay zero, so qvl_drop_image can pass over a missing pixmap, buffer or lazy
// operations.
qvl_image* new_image_record(qvl_ctx* ctx, int width, int height) {
    auto* image = static_cast<qvl_image*>(qvl_calloc(ctx, 1, sizeof(qvl_image)));
    image->refs = 1;
    image->w = width;
    image->h = height;
    return image;
}

}  // namespace

// ---- pixmaps ----------------------------------------------------------------

qvl_pixmap* qvl_new_pixmap(qvl_ctx* ctx, int width, int height, int alpha) {
    int components = alpha ? 4 : 3;
    // The size is checked in 64 bits before the stride is computed. Even the largest int width and
    // height with 4 components stay just below 2^64, so the product cannot wrap. A height of 0
    // counts as one row, as in the allocation below.
    if (width < 0 || height < 0 || static_cast<uint64_t>(width) * components * (height > 1 ? height : 1) >
                                       static_cast<uint64_t>(PTRDIFF_MAX))
        qvl_throw(ctx, QVL_ERR_FILE, "pixmap dimensions out of range");
    qvl_pixmap* pix = new_pixmap_record(ctx, width, height, components, alpha);
    qvl_try(ctx) {
        // The samples are not initialized; the caller must write or clear them before reading.
        pix->samples = static_cast<unsigned char*>(
            qvl_malloc(ctx, static_cast<size_t>(pix->stride) * static_cast<size_t>(height > 1 ? height : 1)));
    }
    qvl_catch(ctx) {
        qvl_free(ctx, pix);
        qvl_rethrow(ctx);
    }
    pix->owns_samples = 1;
    return pix;
}

// Wraps memory that stays the caller's: owns_samples remains 0, so dropping the pixmap does not
// free the pixels, and they must outlive it. The stride is taken as given and may be wider than
// the packed row.
qvl_pixmap* qvl_new_pixmap_with_data(qvl_ctx* ctx, int bgr, int width, int height, int alpha, ptrdiff_t stride,
                                     unsigned char* pixels) {
    qvl_pixmap* pix = new_pixmap_record(ctx, width, height, alpha ? 4 : 3, alpha);
    pix->bgr = bgr ? 1 : 0;
    pix->stride = stride;
    pix->samples = pixels;
    return pix;
}

qvl_pixmap* qvl_keep_pixmap(qvl_ctx*, qvl_pixmap* pixmap) {
    if (pixmap) pixmap->refs++;
    return pixmap;
}

// A null pixmap is ignored. The record itself is freed with the last reference, the samples only
// when owned.
void qvl_drop_pixmap(qvl_ctx* ctx, qvl_pixmap* pixmap) {
    if (!pixmap || --pixmap->refs > 0) return;
    if (pixmap->owns_samples) qvl_free(ctx, pixmap->samples);
    qvl_free(ctx, pixmap);
}

namespace {
void fill_rows(qvl_pixmap* pixmap, int value) {
    // Only the pixel bytes of a row are filled. With wrapped memory the stride can be larger, and
    // the bytes between rows are left as they are.
    size_t row = static_cast<size_t>(pixmap->w) * pixmap->n;
    for (int y = 0; y < pixmap->h; y++) std::memset(pixmap->samples + y * pixmap->stride, value, row);
}
}  // namespace

// Zero means black without alpha, and fully transparent with it.
void qvl_clear_pixmap(qvl_ctx*, qvl_pixmap* pixmap) { fill_rows(pixmap, 0); }

void qvl_clear_pixmap_with_value(qvl_ctx* ctx, qvl_pixmap* pixmap, int value) {
    // memset gives alpha the same byte as the colours. 255 yields opaque white, but 128 would also
    // make the pixels half transparent, so other values are refused.
    if (value != 255 && pixmap->alpha)
        qvl_throw(ctx, QVL_ERR_FILE,
                  "clear_pixmap_with_value: non-white clear of an alpha pixmap is not equivalent under memset "
                  "(unused by the tree)");
    fill_rows(pixmap, value);
}

void qvl_save_pixmap_as_png(qvl_ctx* ctx, qvl_pixmap* pixmap, const char* path) {
    if (pixmap->bgr) qvl_throw(ctx, QVL_ERR_FILE, "png write: BGR pixmap unsupported");
    char message[QVL_ERR_MESSAGE_SIZE] = "";
    if (qvl_write_png_file(path, pixmap->samples, pixmap->w, pixmap->h, pixmap->n, pixmap->stride, message,
                           sizeof message) != 0)
        qvl_throw(ctx, QVL_ERR_FILE, "png write failed: %s", message);
}

void qvl_save_pixmap_as_png_to(qvl_ctx* ctx, qvl_pixmap* pixmap, FILE* file) {
    if (pixmap->bgr) {
        // The file has been taken over, so it must be closed before this throw; the stream writer
        // never gets to see it.
        std::fclose(file);
        qvl_throw(ctx, QVL_ERR_FILE, "png write: BGR pixmap unsupported");
    }
    char message[QVL_ERR_MESSAGE_SIZE] = "";
    if (qvl_write_png_stream(file, pixmap->samples, pixmap->w, pixmap->h, pixmap->n, pixmap->stride, message,
                             sizeof message) != 0)
        qvl_throw(ctx, QVL_ERR_FILE, "png write failed: %s", message);
}

// ---- images -----------------------------------------------------------------

qvl_image* qvl_new_image_from_file(qvl_ctx* ctx, const char* path) {
    // Read outside the try block: if this throws, there is nothing to free yet.
    qvl_buffer* bytes = qvl_stream_read_file(ctx, path);
    qvl_image* image = nullptr;
    qvl_try(ctx) {
        unsigned char* data = nullptr;
        size_t length = qvl_buffer_get_storage(ctx, bytes, &data);
        // The format is found from the content, not from the file name.
        int kind = qvl_image_sniff(data, length);
        if (kind == QVL_IMAGE_NONE) qvl_throw(ctx, QVL_ERR_FILE, "unknown image format: %s", path);
        qvl_raster raster;
        char message[QVL_ERR_MESSAGE_SIZE] = "";
        if (qvl_decode_image_mem(data, length, &raster, message, sizeof message) != 0)
            qvl_throw(ctx, QVL_ERR_FILE, "image decode failed (%s): %s", path, message);
        qvl_pixmap* pix = pixmap_from_raster(ctx, &raster);
        // If the image record fails, the pixmap is dropped here and the rethrow reaches the outer
        // catch, which drops the file bytes.
        qvl_try(ctx) { image = new_image_record(ctx, pix->w, pix->h); }
        qvl_catch(ctx) {
            qvl_drop_pixmap(ctx, pix);
            qvl_rethrow(ctx);
        }
        image->pixmap = pix;
        image->kind = kind;
        image->xres = pix->xres;
        image->yres = pix->yres;
        // Taken from the raster, not from the pixmap, where a missing resolution has already
        // become 96.
        image->raw_xres = raster.xres;
        image->raw_yres = raster.yres;
        // The image takes over the buffer. This comes last, after everything that can throw, so
        // the outer catch never drops a buffer the image owns.
        image->file_bytes = bytes;
    }
    qvl_catch(ctx) {
        qvl_buffer_drop(ctx, bytes);
        qvl_rethrow(ctx);
    }
    return image;
}

// Adds a reference of the image's own; the caller still has to drop the one it holds.
qvl_image* qvl_new_image_from_pixmap(qvl_ctx* ctx, qvl_pixmap* pixmap) {
    qvl_image* image = new_image_record(ctx, pixmap->w, pixmap->h);
    image->pixmap = qvl_keep_pixmap(ctx, pixmap);
    image->xres = image->raw_xres = pixmap->xres;
    image->yres = image->raw_yres = pixmap->yres;
    return image;
}

// Takes over data, which is released through ops when the last reference goes. If the record
// allocation throws, release is not called and data is still the caller's. Only the pointer to ops
// is stored, so the table must outlive the image.
qvl_image* qvl_new_lazy_image(qvl_ctx* ctx, int width, int height, const qvl_lazy_image_ops* ops, void* data) {
    qvl_image* image = new_image_record(ctx, width, height);
    image->xres = image->raw_xres = DEFAULT_DPI;
    image->yres = image->raw_yres = DEFAULT_DPI;
    image->lazy_ops = ops;
    image->lazy_data = data;
    return image;
}

qvl_image* qvl_keep_image(qvl_ctx*, qvl_image* image) {
    if (image) image->refs++;
    return image;
}

void qvl_drop_image(qvl_ctx* ctx, qvl_image* image) {
    if (!image || --image->refs > 0) return;
    // A lazy or file-less image has null members here; the release operation is optional too.
    qvl_drop_pixmap(ctx, image->pixmap);
    qvl_buffer_drop(ctx, image->file_bytes);
    if (image->lazy_ops && image->lazy_ops->release) image->lazy_ops->release(ctx, image->lazy_data);
    qvl_free(ctx, image);
}

// Returns a reference the caller must drop. A lazily decoded pixmap is not stored in the image, so
// each call runs decode again.
qvl_pixmap* qvl_get_pixmap_from_image(qvl_ctx* ctx, qvl_image* image) {
    if (image->pixmap) return qvl_keep_pixmap(ctx, image->pixmap);
    if (image->lazy_ops && image->lazy_ops->decode) return image->lazy_ops->decode(ctx, image, image->lazy_data);
    qvl_throw(ctx, QVL_ERR_FILE, "image has no pixels");
}

void qvl_image_resolution(const qvl_image* image, int* xres, int* yres) {
    *xres = image->xres ? image->xres : DEFAULT_DPI;
    *yres = image->yres ? image->yres : DEFAULT_DPI;
}

void qvl_image_resolution_raw(const qvl_image* image, int* xres, int* yres) {
    *xres = image->raw_xres;
    *yres = image->raw_yres;
}

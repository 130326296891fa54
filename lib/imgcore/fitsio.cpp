#include "imgcore/fitsio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "imgcore/imagehdu.h"
#include "imgcore/output.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int exit_status_for(int code)
{
    return (code & 0xff) == 0 ? 1 : code;
}

int handle_status(int *status, int flag, const char *context)
{
    if (*status == 0)
        return 0;
    char msg[FLEN_ERRMSG];
    while (ffgmsg(msg) > 0)
        fprintf(stderr, "%d: %s\n", *status, msg);
    fprintf(stderr, "%s\n", context);
    if (flag == 0)
        exit(exit_status_for(*status));
    int old = *status;
    *status = 0;
    return old;
}

// BSCALE and BZERO describe how the source stores its pixels. A 16-bit
// unsigned image gets its own pair from ffcrim; a second or different pair
// from the source would change how the new pixels are stored.
static bool is_scaling_card(const char *card)
{
    return strncmp(card, "BSCALE  ", 8) == 0 || strncmp(card, "BZERO   ", 8) == 0;
}

// BLANK names the stored integer of the source's undefined pixels. A new
// image never takes it over: a 16-bit output stores its blank pixels as 0
// and a float output as NaN, and the source's integer would mark good
// pixels of the new storage as blank.
static bool is_blank_card(const char *card)
{
    return strncmp(card, "BLANK   ", 8) == 0;
}

void create_new_img_from_src(fitsfile *dst, fitsfile *src, long naxes[2], int bitpix)
{
    int status = 0;
    if (create_image(dst, bitpix, 2, naxes, &status)) {
        ffrprt(stderr, status);
        return;
    }
    // A tile-compressed float image cannot store scaled values at all.
    int ctype = 0, ignored = 0;
    fits_get_compression_type(dst, &ctype, &ignored);
    bool unscaled = bitpix == USHORT_IMG || (ctype != 0 && bitpix < 0);
    int nkeys = 0;
    ffghsp(src, &nkeys, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= nkeys; k++) {
        ffgrec(src, k, card, &status);
        if (ffgkcl(card) > TYP_CMPRS_KEY && !(unscaled && is_scaling_card(card)) &&
            !is_blank_card(card))
            ffprec(dst, card, &status);
    }
}

// Deletes a file that ffclos has already let go of, by the name CFITSIO
// gave it (without "!" and any bracketed specifier).
static void remove_closed(char *name)
{
    char urltype[FLEN_FILENAME], infile[FLEN_FILENAME], outfile[FLEN_FILENAME];
    char extspec[FLEN_FILENAME], rowfilter[FLEN_FILENAME], binspec[FLEN_FILENAME];
    char colspec[FLEN_FILENAME];
    int status = 0;
    ffiurl(name, urltype, infile, outfile, extspec, rowfilter, binspec, colspec, &status);
    if (status == 0 && infile[0] != '\0')
        remove(infile);
}

// The files create_new_fits is writing under a temporary name.
static std::vector<std::pair<fitsfile *, OUTFILE>> &pending_fits()
{
    static std::vector<std::pair<fitsfile *, OUTFILE>> files;
    return files;
}

// Takes f's entry out of pending_fits; an empty record for a file of ffinit.
static OUTFILE take_pending(fitsfile *f)
{
    auto &files = pending_fits();
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->first == f) {
            OUTFILE out = std::move(it->second);
            files.erase(it);
            return out;
        }
    }
    return OUTFILE{};
}

// The disk file a CFITSIO output name stands for ("!" and any bracketed
// part taken off); "" for other kinds of names.
static std::string disk_file_of(const char *name)
{
    char urltype[FLEN_FILENAME], infile[FLEN_FILENAME], outfile[FLEN_FILENAME];
    char extspec[FLEN_FILENAME], rowfilter[FLEN_FILENAME], binspec[FLEN_FILENAME];
    char colspec[FLEN_FILENAME];
    int status = 0;
    const char *plain = name[0] == '!' ? name + 1 : name;
    if (strlen(plain) >= FLEN_FILENAME)
        return "";
    ffiurl(const_cast<char *>(plain), urltype, infile, outfile, extspec, rowfilter, binspec,
           colspec, &status);
    if (status != 0 || strcmp(urltype, "file://") != 0)
        return "";
    return infile;
}

// A create that CFITSIO refused after it had made the file (a name whose
// bracketed part it could not use) leaves no empty file behind; a file
// that was there before is left alone.
static void remove_failed_create(const std::string &file, bool existed)
{
    struct stat st {};
    if (!existed && !file.empty() && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0)
        remove(file.c_str());
}

int create_new_fits(fitsfile **f, const char *name, int *status)
{
    if (*status != 0)
        return *status;
    bool replace = name[0] == '!';
    const char *path = name + (replace ? 1 : 0);
    struct stat st {};
    bool refused = !replace && lstat(path, &st) == 0;
    OUTFILE out;
    int fd = -1, why = refused ? EEXIST : 0;
    if (is_plain_output(path) && !refused) {
        fd = begin_output(&out, path, replace);
        why = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        // CFITSIO's own report, as always, and then the system's reason.
        std::string file = disk_file_of(name);
        struct stat before {};
        bool existed = !file.empty() && lstat(file.c_str(), &before) == 0;
        if (ffinit(f, name, status) != 0) {
            remove_failed_create(file, existed);
            if (why != 0)
                ffpmsg(("cannot create " + std::string(path) + ": " + strerror(why)).c_str());
            return *status;
        }
        compress_if_fz(*f, name_without_brackets(path), status);
        return *status;
    }
    close(fd);
    // "!" lets CFITSIO take the empty file that reserved the name.
    if (ffinit(f, ("!" + out.temp).c_str(), status) != 0) {
        abandon_output(&out);
        return *status;
    }
    compress_if_fz(*f, out.path, status);
    pending_fits().emplace_back(*f, std::move(out));
    return 0;
}

// Moves a complete file onto its final name; a failure becomes
// FILE_NOT_CREATED with the reason on CFITSIO's stack.
static int commit_fits(OUTFILE &out, int *status)
{
    std::string path = out.path;
    if (commit_output(&out) == 0)
        return 0;
    std::string reason = errno == EEXIST ? "a file of that name exists" : strerror(errno);
    ffpmsg(("cannot create " + path + ": " + reason).c_str());
    *status = FILE_NOT_CREATED;
    return *status;
}

// CFITSIO's messages name the temporary file it was writing; the last one
// names the output, which keeps what it held.
static void abandon_failed(OUTFILE &out)
{
    if (out.temp.empty())
        return;
    ffpmsg((out.path + " was not written").c_str());
    abandon_output(&out);
}

int delete_new_fits(fitsfile *f, int *status)
{
    OUTFILE out = take_pending(f);
    ffdelt(f, status);
    abandon_output(&out);
    return *status;
}

int close_new_fits(fitsfile *f, int *status)
{
    OUTFILE out = take_pending(f);
    // Flushed first: a buffer that cannot be written then fails while the
    // file is still open, and CFITSIO can delete it by its own name.
    if (*status == 0)
        ffflus(f, status);
    if (*status != 0) {
        // Deleting flushes once more; its failures would only repeat the
        // report of the one that counts.
        int delstatus = 0;
        ffpmrk();
        ffdelt(f, &delstatus);
        ffcmrk();
        abandon_failed(out);
        return *status;
    }
    char name[FLEN_FILENAME] = "";
    int namestatus = 0;
    ffflnm(f, name, &namestatus);
    if (ffclos(f, status) != 0 && namestatus == 0)
        remove_closed(name);
    if (*status != 0) {
        abandon_failed(out);
        return *status;
    }
    if (!out.temp.empty())
        commit_fits(out, status);
    return *status;
}

int write_as_new_fits(float *pixels, long naxes[2], const char *filename, FITSDESC *desc)
{
    fitsfile *f = nullptr;
    int status = 0;
    if (create_new_fits(&f, filename, &status))
        handle_status(&status, 0, "File access");
    if (create_image(f, desc->bitpix, 2, naxes, &status)) {
        ffrprt(stderr, status);
        int delstatus = 0;
        delete_new_fits(f, &delstatus);
        return -1;
    }
    ffpky(f, TSTRING, "HISTORY", (void *)"Generated by imgcore", nullptr, &status);
    if (desc->comment != nullptr)
        ffpcom(f, desc->comment, &status);
    long n = plane_size(naxes);
    if (desc->bitpix == USHORT_IMG) {
        for (long i = 0; i < n; i++) {
            if (pixels[i] < 0.0f)
                pixels[i] = 0.0f;
            else if (pixels[i] > 65535.0f)
                pixels[i] = 65535.0f;
        }
    }
    bool written = write_image_plane(f, pixels, naxes, &status) == 0;
    close_new_fits(f, &status);
    handle_status(&status, 0, written ? "Output image close" : "Image frame");
    return 0;
}

fitsfile *open_fits_readonly(const char *name, int *status)
{
    fitsfile *f = open_image_readonly(name, status);
    if (f == nullptr)
        handle_status(status, 0, "File access");
    return f;
}

// Puts a message on CFITSIO's stack and sets the status, so the caller's
// handle_status report shows it like any CFITSIO failure.
static float *refuse_plane(int code, const std::string &msg, int *status)
{
    ffpmsg(msg.c_str());
    *status = code;
    return nullptr;
}

// True when the stored bytes of the first `n` pixels end inside the file.
// Tile-compressed images keep their pixels elsewhere and are left to CFITSIO.
static bool pixels_fit_in_file(fitsfile *f, long n, int *status)
{
    if (fits_is_compressed_image(f, status))
        return true;
    int bitpix = 0;
    LONGLONG headstart = 0, datastart = 0, dataend = 0;
    ffgidt(f, &bitpix, status);
    ffghadll(f, &headstart, &datastart, &dataend, status);
    if (*status)
        return false;
    long bytes = 0;
    if (__builtin_mul_overflow(n, (long)(bitpix < 0 ? -bitpix : bitpix) / 8, &bytes))
        return false;
    long end = 0;
    if (__builtin_add_overflow((long)datastart, bytes, &end))
        return false;
    return end <= (long)f->Fptr->logfilesize;
}

long check_image_plane(fitsfile *f, const char *name, long naxes[2], long k, int *status)
{
    int naxis = 0;
    if (ffgidm(f, &naxis, status))
        return 0;
    if (naxis < 2) {
        refuse_plane(BAD_NAXIS, std::string(name) + " is not a 2-D image", status);
        return 0;
    }
    long axes[3] = {0, 0, 1};
    if (ffgisz(f, naxis < 3 ? 2 : 3, axes, status))
        return 0;
    naxes[0] = axes[0];
    naxes[1] = axes[1];
    std::string size = std::to_string(naxes[0]) + " x " + std::to_string(naxes[1]);
    long n = plane_size(naxes);
    if (n == 0) {
        refuse_plane(BAD_NAXIS, std::string(name) + " has an unusable image size " + size, status);
        return 0;
    }
    if (k < 1 || k > axes[2]) {
        refuse_plane(BAD_NAXIS, std::string(name) + " has no plane " + std::to_string(k), status);
        return 0;
    }
    long through = 0;
    if (__builtin_mul_overflow(n, k, &through) || !pixels_fit_in_file(f, through, status)) {
        if (*status == 0)
            refuse_plane(END_OF_FILE,
                         std::string(name) + " declares " + size +
                             " pixels but the file ends before them",
                         status);
        return 0;
    }
    return n;
}

namespace {

// Pixels moved per block: small enough that a block is still in the cache
// when it is converted after CFITSIO's copy (or before it), large enough
// that CFITSIO moves it with one direct read or write instead of through
// its 2880-byte record buffers.
constexpr long BLOCK_PIXELS = 262144;

// How a plain image stores its pixels.
struct STORAGE {
    int bitpix;   // 8, 16 or -32
    double zero;  // BZERO: 0 or 32768 (BSCALE is 1)
};

// The tnull of an image without BLANK (NULL_UNDEFINED of CFITSIO's
// internal header fitsio2.h).
constexpr LONGLONG CFITSIO_NULL_UNDEFINED = 1234554321;

// CFITSIO's limits for a value converted into a 16-bit integer, in the
// units of the stored integer (the value less BZERO).
constexpr double SHORT_LOWEST = -32768.49, SHORT_HIGHEST = 32767.49;

}  // namespace

// True when the pixels of f's current image lie uncompressed in its data
// unit as BITPIX 8, 16 or -32 with BSCALE 1 and BZERO 0 or 32768, and the
// image holds at least `through` pixels: the images whose pixels are moved
// in blocks. The scaling is the one CFITSIO itself applies (ffghadll first
// makes it parse a header that changed since the image was created).
static bool plain_storage(fitsfile *f, LONGLONG through, STORAGE *st, int *status)
{
    int hdutype = 0, naxis = 0;
    LONGLONG headstart = 0, datastart = 0, dataend = 0;
    if (ffghdt(f, &hdutype, status) || hdutype != IMAGE_HDU ||
        fits_is_compressed_image(f, status) || ffgidt(f, &st->bitpix, status) ||
        ffghadll(f, &headstart, &datastart, &dataend, status) || ffgidm(f, &naxis, status) ||
        *status)
        return false;
    if (st->bitpix != BYTE_IMG && st->bitpix != SHORT_IMG && st->bitpix != FLOAT_IMG)
        return false;
    if (f->Fptr->tableptr == nullptr || f->Fptr->tfield < 2)
        return false;
    const tcolumn &image = f->Fptr->tableptr[1];  // CFITSIO's second column is the image
    st->zero = image.tzero;
    if (image.tscale != 1.0 || (image.tzero != 0.0 && image.tzero != 32768.0) || image.tbcol != 0)
        return false;
    // An integer image with BLANK has pixels to read as NaN: CFITSIO's path.
    if (st->bitpix != FLOAT_IMG && image.tnull != CFITSIO_NULL_UNDEFINED)
        return false;
    std::vector<LONGLONG> axes((size_t)naxis);
    if (naxis < 1 || ffgiszll(f, naxis, axes.data(), status))
        return false;
    LONGLONG pixels = 1;
    for (LONGLONG a : axes)
        if (__builtin_mul_overflow(pixels, a, &pixels))
            return false;
    return through <= pixels;
}

// FITS stores every value big-endian. The swaps work on 16-bit lanes, which
// the compiler turns into vector shifts; a 32-bit byte reversal it would
// leave as one scalar instruction per value.
static uint16_t swap16(uint16_t v)
{
    return (uint16_t)(v << 8 | v >> 8);
}

// The stored big-endian 16-bit integers as CFITSIO's TFLOAT reading gives
// them: the value plus BZERO, exact in a float.
static void float_from_short(const uint16_t *raw, long n, double zero, float *out)
{
    if (zero == 0.0) {
        for (long k = 0; k < n; k++)
            out[k] = (float)(int16_t)swap16(raw[k]);
    } else {
        for (long k = 0; k < n; k++)
            out[k] = (float)(uint16_t)(swap16(raw[k]) ^ 0x8000u);
    }
}

static void float_from_byte(const uint8_t *raw, long n, double zero, float *out)
{
    int offset = zero == 0.0 ? 0 : 32768;
    for (long k = 0; k < n; k++)
        out[k] = (float)(raw[k] + offset);
}

// A float plane seen as 16-bit words, so that floats read into it can be
// swapped where they are.
typedef uint16_t __attribute__((may_alias)) PLANE_WORD;

// Stored big-endian floats, read into the plane, made native in place.
// Unscaled ones stay bit for bit what the file holds (a NaN keeps its
// payload); CFITSIO scales the others in double precision, stored * BSCALE
// + BZERO.
static void float_from_words(float *values, long n, double zero)
{
    PLANE_WORD *words = reinterpret_cast<PLANE_WORD *>(values);
    for (long k = 0; k < n; k++) {
        uint16_t hi = words[2 * k], lo = words[2 * k + 1];
        words[2 * k] = swap16(lo);
        words[2 * k + 1] = swap16(hi);
    }
    if (zero != 0.0)
        for (long k = 0; k < n; k++)
            values[k] = (float)((double)values[k] + zero);
}

static void put_float(uint16_t *raw, long k, float v)
{
    uint32_t w = std::bit_cast<uint32_t>(v);
    raw[2 * k] = swap16((uint16_t)(w >> 16));
    raw[2 * k + 1] = swap16((uint16_t)w);
}

// The words a float image stores: (value - BZERO) / BSCALE in double
// precision as CFITSIO computes it, or the value bit for bit when unscaled.
static void words_from_float(const float *in, long n, double zero, uint16_t *raw)
{
    if (zero == 0.0) {
        for (long k = 0; k < n; k++)
            put_float(raw, k, in[k]);
    } else {
        for (long k = 0; k < n; k++)
            put_float(raw, k, (float)((double)in[k] - zero));
    }
}

// CFITSIO's test for a float that does not fit a BZERO 32768 image. NaN
// and the infinities are not counted: they follow the blank-pixel rule.
static bool refused_by_cfitsio(float v)
{
    double stored = (double)v - 32768.0;
    return std::isfinite(v) && (stored < SHORT_LOWEST || stored > SHORT_HIGHEST);
}

static long count_refused(const float *values, long n)
{
    long refused = 0;
    for (long k = 0; k < n; k++)
        refused += refused_by_cfitsio(values[k]);
    return refused;
}

// The conversion of ushort_from_float for one value. CFITSIO rounds
// v - 32768 half away from zero: the clamped value x is its integer part t
// plus one when the fraction x - t (exact in a float) is above one half, or
// is one half from 32768 up.
static int ushort_value(float v)
{
    float x = v > 0.0f ? v : 0.0f;  // NaN too
    x = x < 65535.0f ? x : 65535.0f;
    int t = (int)x;
    float fraction = x - (float)t;
    return t + (fraction > 0.5f || (fraction == 0.5f && x >= 32768.0f));
}

#if defined(__SSE2__)
// ushort_value for four values, in 32-bit lanes. `odd` collects the lanes
// that were NaN or outside 0..65535. The compiler would not vectorise the
// clamp that sends NaN to 0 (a select on a float comparison) without leave
// to ignore floating-point traps, so it is spelt out: maxps gives its second
// operand when the first is NaN.
static __m128i ushort_values(const float *in, __m128 *odd)
{
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f);
    const __m128 half = _mm_set1_ps(0.5f), middle = _mm_set1_ps(32768.0f);
    __m128 v = _mm_loadu_ps(in);
    __m128 x = _mm_min_ps(_mm_max_ps(v, zero), top);
    *odd = _mm_or_ps(*odd, _mm_cmpneq_ps(x, v));
    __m128i t = _mm_cvttps_epi32(x);
    __m128 fraction = _mm_sub_ps(x, _mm_cvtepi32_ps(t));
    __m128 above = _mm_cmpgt_ps(fraction, half);
    __m128 half_up = _mm_and_ps(_mm_cmpeq_ps(fraction, half), _mm_cmpge_ps(x, middle));
    // The masks are -1 where they hold: subtracting one adds 1.
    return _mm_sub_epi32(t, _mm_castps_si128(_mm_or_ps(above, half_up)));
}
#endif

// ushort_value over n values; STORED gives the words a BZERO 32768 image
// holds instead: the value less 32768, big-endian. Returns true when any
// value was NaN or outside 0..65535.
template <bool STORED>
static bool convert_to_ushort(const float *in, long n, uint16_t *out)
{
    long k = 0;
    bool unusual = false;
#if defined(__SSE2__)
    const __m128i offset = _mm_set1_epi32(32768);
    __m128 odd = _mm_setzero_ps();
    for (; k + 8 <= n; k += 8) {
        // The arithmetic is heavy enough that the processor no longer
        // looks far enough ahead to keep the plane streaming in by itself.
        __builtin_prefetch(k + 512 < n ? in + k + 512 : in);
        // Less 32768 every value fits a signed 16-bit lane, so the
        // saturating pack only narrows.
        __m128i lo = _mm_sub_epi32(ushort_values(in + k, &odd), offset);
        __m128i hi = _mm_sub_epi32(ushort_values(in + k + 4, &odd), offset);
        __m128i words = _mm_packs_epi32(lo, hi);
        if (STORED)
            words = _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
        else
            words = _mm_xor_si128(words, _mm_set1_epi16(-32768));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), words);
    }
    unusual = _mm_movemask_ps(odd) != 0;
#endif
    for (; k < n; k++) {
        float v = in[k];
        unusual |= !(v >= 0.0f && v <= 65535.0f);
        int u = ushort_value(v);
        out[k] = STORED ? swap16((uint16_t)(u ^ 0x8000)) : (uint16_t)u;
    }
    return unusual;
}

long ushort_from_float(const float *values, long n, uint16_t *out)
{
    long refused = 0;
    for (long k0 = 0; k0 < n; k0 += BLOCK_PIXELS) {
        long count = std::min(n - k0, BLOCK_PIXELS);
        if (convert_to_ushort<false>(values + k0, count, out + k0))
            refused += count_refused(values + k0, count);
    }
    return refused;
}

// CFITSIO's own report of a value that did not fit the image.
static int report_overflow(int *status)
{
    ffpmsg("Numerical overflow during type conversion while writing FITS data.");
    return *status = NUM_OVERFLOW;
}

// Reads n pixels from element `first` (from 0) of a plain image in blocks,
// each converted while it is still in the cache from CFITSIO's copy.
static int read_plain_pixels(fitsfile *f, const STORAGE &st, LONGLONG first, long n, float *plane,
                             int *status)
{
    long bytes = std::abs(st.bitpix) / 8;
    // Floats go straight into the plane; narrower pixels through a block.
    size_t block_words = (size_t)(std::min(n, BLOCK_PIXELS) * bytes + 1) / 2;
    std::vector<uint16_t> raw(st.bitpix == FLOAT_IMG ? 0 : block_words);
    for (long k0 = 0; k0 < n; k0 += BLOCK_PIXELS) {
        long count = std::min(n - k0, BLOCK_PIXELS);
        void *into = st.bitpix == FLOAT_IMG ? (void *)(plane + k0) : (void *)raw.data();
        if (ffgextn(f, (first + k0) * bytes, count * bytes, into, status))
            return *status;
        if (st.bitpix == FLOAT_IMG)
            float_from_words(plane + k0, count, st.zero);
        else if (st.bitpix == SHORT_IMG)
            float_from_short(raw.data(), count, st.zero, plane + k0);
        else
            float_from_byte(reinterpret_cast<const uint8_t *>(raw.data()), count, st.zero,
                            plane + k0);
    }
    return *status;
}

// n pixels from element `first` (from 0) as ffgpv with TFLOAT gives them,
// the undefined pixels of an integer image with BLANK as NaN.
static int read_pixels(fitsfile *f, LONGLONG first, long n, float *plane, int *status)
{
    STORAGE st = {0, 0.0};
    if (plain_storage(f, first + n, &st, status))
        return read_plain_pixels(f, st, first, n, plane, status);
    if (*status)
        return *status;
    float nulval = NAN;
    int anynul = 0;
    return ffgpv(f, TFLOAT, first + 1, n, &nulval, plane, &anynul, status);
}

int read_image_pixels(fitsfile *f, LONGLONG firstelem, long n, float *values, int *status)
{
    if (*status || n <= 0)
        return *status;
    if (firstelem < 1) {  // CFITSIO's own refusal of the element number
        float nulval = 0.0f;
        int anynul = 0;
        return ffgpv(f, TFLOAT, firstelem, n, &nulval, values, &anynul, status);
    }
    return read_pixels(f, firstelem - 1, n, values, status);
}

float *read_image_plane_into(fitsfile *f, const char *name, long naxes[2], long k, float *plane,
                             long *count, int *status)
{
    long n = *status ? 0 : check_image_plane(f, name, naxes, k, status);
    if (n == 0 || n != *count) {
        free(plane);
        plane = nullptr;
        *count = 0;
    }
    if (n == 0)
        return nullptr;
    if (plane == nullptr) {
        plane = new_plane(n);
        if (plane == nullptr)
            return refuse_plane(MEMORY_ALLOCATION,
                                "no memory for the " + std::to_string(naxes[0]) + " x " +
                                    std::to_string(naxes[1]) + " image of " + std::string(name),
                                status);
        *count = n;
    }
    if (read_pixels(f, (LONGLONG)(k - 1) * n, n, plane, status)) {
        free(plane);
        *count = 0;
        return nullptr;
    }
    return plane;
}

float *read_image_plane(fitsfile *f, const char *name, long naxes[2], long k, int *status)
{
    long count = 0;
    return read_image_plane_into(f, name, naxes, k, nullptr, &count, status);
}

float *read_first_plane(fitsfile *f, const char *name, long naxes[2], int *status)
{
    return read_image_plane(f, name, naxes, 1, status);
}

// Writes n pixels from element `first` (from 0) into a plain 16-bit
// unsigned or float image in blocks, each converted just before CFITSIO
// copies it out.
static int write_plain_pixels(fitsfile *f, const STORAGE &st, LONGLONG first, long n,
                              const float *values, int *status)
{
    long bytes = std::abs(st.bitpix) / 8;
    std::vector<uint16_t> raw((size_t)(std::min(n, BLOCK_PIXELS) * bytes / 2));
    long refused = 0;
    for (long k0 = 0; k0 < n; k0 += BLOCK_PIXELS) {
        long count = std::min(n - k0, BLOCK_PIXELS);
        const float *in = values + k0;
        if (st.bitpix == FLOAT_IMG)
            words_from_float(in, count, st.zero, raw.data());
        else if (convert_to_ushort<true>(in, count, raw.data()))
            refused += count_refused(in, count);
        if (ffpextn(f, (first + k0) * bytes, count * bytes, raw.data(), status))
            return *status;
    }
    return refused ? report_overflow(status) : 0;
}

// The image of f's current HDU stores 16-bit unsigned values.
static bool is_ushort_image(fitsfile *f, int *status)
{
    int type = 0;
    return ffgiet(f, &type, status) == 0 && type == USHORT_IMG;
}

int write_image_pixels(fitsfile *f, LONGLONG firstelem, long n, const float *values, int *status)
{
    if (*status || n <= 0)
        return *status;
    STORAGE st = {0, 0.0};
    if (firstelem >= 1 && plain_storage(f, firstelem - 1 + n, &st, status) &&
        ((st.bitpix == SHORT_IMG && st.zero == 32768.0) || st.bitpix == FLOAT_IMG))
        return write_plain_pixels(f, st, firstelem - 1, n, values, status);
    if (*status)
        return *status;
    if (!is_ushort_image(f, status)) {
        if (*status == 0)
            ffppr(f, TFLOAT, firstelem, n, const_cast<float *>(values), status);
        return *status;
    }
    // A compressed or otherwise unusual 16-bit unsigned image: CFITSIO
    // stores the values converted here, so blank pixels follow the same rule.
    std::vector<uint16_t> converted((size_t)n);
    long refused = ushort_from_float(values, n, converted.data());
    if (ffppr(f, TUSHORT, firstelem, n, converted.data(), status))
        return *status;
    return refused ? report_overflow(status) : 0;
}

int write_image_plane(fitsfile *f, const float *plane, const long naxes[2], int *status)
{
    return write_image_pixels(f, 1, plane_size(naxes), plane, status);
}

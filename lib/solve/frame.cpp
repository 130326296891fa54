/*
 * Reads a frame's first two-dimensional image plane, its header hints and its saturation level
 * through CFITSIO, and writes a solved copy of the frame. read_solve_frame opens the file by its
 * literal name, finds the image unit and records its number in frame->hdu, which
 * write_solved_frame later needs, so a frame is read before it is written. write_solved_frame
 * copies the file's bytes into a temporary beside the target and carries over its permissions.
 * solve_copy then opens that copy at the same unit, strips the old WCS, writes the new one and
 * checks it. The temporary replaces the target only after every step succeeds, and it is abandoned
 * on any failure.
 */
#include "solve/frame.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "imgcore/fitsio.h"
#include "imgcore/output.h"
#include "solve/solution.h"

namespace {

// CFITSIO's reason for status, and the first message of its stack; the
// stack is cleared.
std::string cfitsio_reason(int status)
{
    // FLEN_STATUS and FLEN_ERRMSG are CFITSIO's buffer sizes for a status text and a stack
    // message.
    char text[FLEN_STATUS] = "", message[FLEN_ERRMSG] = "";
    ffgerr(status, text);
    std::string why = text;
    if (ffgmsg(message) > 0 && message[0] != '\0')
        why += std::string(" (") + message + ")";
    // Clearing the stack keeps old messages out of the reason given for a later failure.
    ffcmsg();
    return why;
}

// Moves to the first image with data: the primary array, or the first
// extension when the primary array is empty. Returns the HDU number, or 0.
int move_to_image(fitsfile *f, int *status)
{
    // An empty primary array (NAXIS 0) sends the search to unit 2, as in a tile-compressed file.
    int naxis = 0, type = 0;
    ffgidm(f, &naxis, status);
    if (*status != 0 || naxis > 0)
        return *status == 0 ? 1 : 0;
    if (ffmahd(f, 2, &type, status) != 0 || type != IMAGE_HDU) {
        // A table in unit 2 leaves status at 0, so NOT_IMAGE gives the caller a reason to report.
        if (*status == 0)
            *status = NOT_IMAGE;
        return 0;
    }
    return 2;
}

// The level at which the sensor clipped: SATURATE, else the largest value
// an integer image stores.
double saturation_of(fitsfile *f)
{
    double level = 0;
    int status = 0;
    // The mark lets ffcmrk drop the message of a missing SATURATE, so it never reaches a later
    // report.
    ffpmrk();
    if (ffgkyd(f, "SATURATE", &level, nullptr, &status) == 0 && level > 0) {
        ffcmrk();
        return level;
    }
    ffcmrk();
    status = 0;
    int type = 0;
    // ffgiet gives the equivalent type after BZERO, so a 16-bit image with BZERO 32768 reads as
    // USHORT_IMG, giving 65535.
    ffgiet(f, &type, &status);
    switch (type) {
    case BYTE_IMG: return 255;
    case SHORT_IMG: return 32767;
    case USHORT_IMG: return 65535;
    // Float, 32-bit and 64-bit images give 0, meaning no saturation level.
    default: return 0;
    }
}

// True for 2 to 9 axes when every axis past the second has length 1: 4096 x 4096 x 1 passes, and
// 4096 x 4096 x 3 fails.
bool single_plane(fitsfile *f, int *status)
{
    int naxis = 0;
    long axes[9] = {0};
    ffgidm(f, &naxis, status);
    if (*status != 0 || naxis < 2 || naxis > 9)
        return false;
    ffgisz(f, naxis, axes, status);
    for (int k = 2; k < naxis; k++)
        if (axes[k] != 1)
            return false;
    return *status == 0;
}

// Copies every byte of the file from into the open descriptor to.
bool copy_bytes(const char *from, int to, mode_t *mode)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    bool ok = fstat(in, &st) == 0;
    *mode = st.st_mode & 07777;
    std::vector<char> buf(1 << 20);
    while (ok) {
        ssize_t got = read(in, buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A read of 0 is end of file and counts as success; a negative read is a failure.
            ok = got == 0;
            break;
        }
        // Loops until the whole chunk is written, because write may accept less than asked.
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t put = write(to, buf.data() + done, got - done);
            if (put < 0 && errno == EINTR)
                continue;
            // A write of 0 counts as a failure, so the loop cannot spin without progress.
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
    }
    // errno is kept across close so the caller's strerror names the failure that stopped the copy.
    int saved = errno;
    close(in);
    errno = saved;
    return ok;
}

// Opens the copy, puts the solution into the image's header and reads it
// back. Returns 0 or -1 with *why.
int solve_copy(const std::string &temp, const SOLVEFRAME *frame, SOLUTION *sol,
               const std::vector<std::string> &history, std::string *why)
{
    fitsfile *f = nullptr;
    int status = 0, type = 0;
    // Moves to the unit the frame was read from, so the solution goes into that header.
    if (ffdkopn(&f, temp.c_str(), READWRITE, &status) != 0 ||
        (frame->hdu > 1 && ffmahd(f, frame->hdu, &type, &status) != 0)) {
        *why = "cannot open the copy: " + cfitsio_reason(status);
        if (f != nullptr) {
            int s = 0;
            ffclos(f, &s);
        }
        return -1;
    }
    // CFITSIO's put calls append records, so every old WCS record is deleted first to keep
    // duplicates out of the header.
    remove_wcs_keywords(f, &status);
    write_solution(f, sol, history, &status);
    // The header as it will be on disk, for WCSLIB to read back.
    ffflus(f, &status);
    int result = 0;
    if (status != 0) {
        *why = "cannot write the solution: " + cfitsio_reason(status);
        result = -1;
    } else if (check_solution(f, frame->naxes, &frame->hints, sol, why) != 0) {
        result = -1;
    }
    int close_status = 0;
    // Closing writes out the rest of the file, so a close error fails the write even after a good
    // check.
    ffclos(f, &close_status);
    if (result == 0 && close_status != 0) {
        *why = "cannot write the solution: " + cfitsio_reason(close_status);
        result = -1;
    }
    ffcmsg();
    return result;
}

}  // namespace

int read_solve_frame(const char *path, SOLVEFRAME *frame, std::string *why)
{
    *frame = SOLVEFRAME{};
    fitsfile *f = nullptr;
    int status = 0;
    if (ffdkopn(&f, path, READONLY, &status) != 0) {
        *why = cfitsio_reason(status);
        return -1;
    }
    frame->hdu = move_to_image(f, &status);
    bool plane_ok = status == 0 && single_plane(f, &status);
    if (status == 0 && plane_ok) {
        frame->plane = read_first_plane(f, path, frame->naxes, &status);
        read_solve_hints(f, &frame->hints);
        frame->saturation = saturation_of(f);
    }
    // CFITSIO's reason comes before "not a 2-D image".
    if (status != 0)
        *why = cfitsio_reason(status);
    else if (!plane_ok)
        *why = "not a 2-D image";
    int s = 0;
    ffclos(f, &s);
    ffcmsg();
    // A null plane with status 0 still fails, with a generic reason when none was set.
    if (status != 0 || !plane_ok || frame->plane == nullptr) {
        if (why->empty())
            *why = "cannot read the image";
        free_solve_frame(frame);
        return -1;
    }
    return 0;
}

void free_solve_frame(SOLVEFRAME *frame)
{
    free(frame->plane);
    // With the pointer cleared, a second call frees nothing.
    frame->plane = nullptr;
}

bool is_compressed_file(const char *path)
{
    unsigned char magic[3] = {0, 0, 0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, magic, sizeof magic);
    close(fd);
    // Too few bytes to match any signature; only the bzip2 test needs a third byte.
    if (got < 2)
        return false;
    return (magic[0] == 0x1f && (magic[1] == 0x8b || magic[1] == 0x9d || magic[1] == 0x1e ||
                                 magic[1] == 0xa0)) ||
           (got == 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') ||
           (magic[0] == 'P' && magic[1] == 'K');
}

int write_solved_frame(const char *path, const SOLVEFRAME *frame, const char *target,
                       SOLUTION *sol, const std::vector<std::string> &history, std::string *why)
{
    OUTFILE out;
    int fd = begin_output(&out, target, true);
    if (fd < 0) {
        *why = std::string("cannot write beside ") + target + ": " + strerror(errno);
        return -1;
    }
    mode_t mode = 0644;
    bool copied = copy_bytes(path, fd, &mode);
    int saved = errno;
    // The temporary gets the frame's permission bits before it takes the target's name.
    if (copied)
        fchmod(fd, mode);
    // A failing close can report a write that never reached the file.
    if (close(fd) != 0 && copied) {
        copied = false;
        saved = errno;
    }
    if (!copied) {
        abandon_output(&out);
        *why = std::string("cannot copy the frame: ") + strerror(saved);
        return -1;
    }
    // solve_copy sets *why itself.
    if (solve_copy(out.temp, frame, sol, history, why) != 0) {
        abandon_output(&out);
        return -1;
    }
    if (commit_output(&out) != 0) {
        *why = std::string("cannot give the solved frame its name ") + target + ": " +
               strerror(errno);
        return -1;
    }
    return 0;
}

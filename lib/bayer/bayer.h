// Bayer-matrix demosaicing and camera recognition by frame size.
//
//   camera_type       the CAMERA of a raw frame size (prints a note when unknown)
//   debayer_all       full-resolution bilinear demosaicing into caller planes
//   debayer_superpix  one pixel per 2 x 2 block: luminance, red, green, blue
//   debayer_LRGB      replaces a raw plane by one demosaiced channel
#pragma once

// A camera recognised by frame size, or a layout chosen explicitly. Every
// value but CAMERA_GROUP2, CAMERA_RGGB and CAMERA_BGGR reads as GBRG.
enum CAMERA : int {
    CAMERA_UNRECOGNISED = 0,
    CAMERA_GROUP1 = 1,
    CAMERA_GROUP2 = 2,
    CAMERA_GROUP3 = 3,
    CAMERA_RGGB = 4,
    CAMERA_GBRG = 5,
    CAMERA_BGGR = 6,
};

// The camera whose raw frames have this width and height; otherwise prints
// "Camera frame size not recognised W x H" on standard error and returns
// CAMERA_UNRECOGNISED.
CAMERA camera_type(long naxes[2]);

// Bilinear demosaicing of a raw plane. red, green, blue and lum are planes of
// the raw plane's size or null (not computed); lum needs all three colours.
// Each colour is multiplied by its scale. Edge pixels use the neighbours
// that exist. Returns 0.
int debayer_all(float *raw, long naxes[2], CAMERA camera, float *red, float *green, float *blue,
                float *lum, float red_scale, float green_scale, float blue_scale);

// Superpixel demosaicing with a four-letter pattern such as "RGGB" (the
// letters of the top-left, top-right, bottom-left and bottom-right pixel).
// Returns a malloc'ed array of four malloc'ed planes of (w / 2) x (h / 2):
// luminance, red, green, blue. A colour missing from the pattern is NaN.
// Returns null for a pattern shorter than four characters.
float **debayer_superpix(float *raw, long naxes[2], const char *pattern);

// Replaces the plane, in place, by channel 'L', 'R', 'G' or 'B' of its
// demosaicing; any other letter leaves it unchanged. Returns 0.
int debayer_LRGB(float *plane, long naxes[2], char channel, CAMERA camera);

// Pixel arithmetic, the float sort order, the median and plane orientation.
//
// All operations work in place on the first plane `a`; `b` and `m` are read
// only and have the same size. A pixel count of 0 or less does nothing.
// Arithmetic is single precision in the order the formulas show.
//
//   fsortfunc, compfunc  qsort comparators for floats: 1 when x > y, else -1
//   median               element n/2 of an ascending sorted copy (NaN for n < 1)
//   checksize            0 equal sizes, 1 widths differ, 2 heights differ
//   add_const            a += c
//   image_ped            a += (float) p
//   image_scale          a *= f
//   normalize            a /= mean(a), the mean accumulated in double
//   image_mult           a = b * a where b > 0, else 0
//   image_div            a = a / b where b > 0, else 0
//   image_add            a = (b - median(b) or 0) + a
//   image_sub            a = a - (b - median(b) or 0)
//   image_limit          clamp a + offset to 0..|limit|; limit < 0 mirrors
//   image_flip           rows reversed (left-right)
//   mirror_image         the same as image_flip
//   updownrev_image      columns reversed (top-bottom)
//   image_invert         turned by 180 degrees
//   negative_image       a = (max - a) + min
//   blend_images         a = (1 - w) * b + w * a with w = m / 255
//   markpixel            sets one pixel to 0 when it lies inside the plane
//   get_pixel            pointer to pixel (x, y), or null outside the plane
//
// Routine names such as compfunc, image_ped and updownrev_image are the library's
// documented interface: keep them as they are, however they read.
#pragma once

int fsortfunc(const void *x, const void *y);
int compfunc(const void *x, const void *y);

float median(float *values, int n);

int checksize(long naxes_a[2], long naxes_b[2]);
int add_const(float *a, float c, long naxes[2]);
int image_ped(float *a, int p, long naxes[2]);
int image_scale(float *a, float f, long naxes[2]);
int normalize(float *a, long naxes[2]);
int image_mult(float *a, float *b, long naxes[2]);
int image_div(float *a, float *b, long naxes[2]);
int image_add(float *a, float *b, long naxes[2], int flag);
int image_sub(float *a, float *b, long naxes[2], int flag);
int image_limit(float *a, float offset, float limit, long naxes[2]);
int image_flip(float *a, long naxes[2]);
int mirror_image(float *a, long naxes[2]);
int updownrev_image(float *a, long naxes[2]);
int image_invert(float *a, long naxes[2]);
void negative_image(float *a, long naxes[2]);
int blend_images(float *a, float *b, float *m, long naxes[2]);
int markpixel(float *a, long naxes[2], long pos[2]);
float *get_pixel(float *a, long x, long y, long naxes[2]);

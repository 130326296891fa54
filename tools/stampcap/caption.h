// stampcap's caption file: the count of lines that sizes the band and the
// lines drawn into it, shared by the tool, its tests and its fuzz harness.
//
//   caption_row_height  pixels per caption line
//   countlines          the number of pieces the band has a row for
//   draw_caption        the pieces drawn into the band
#pragma once

#include <gd.h>

#include <cstdio>

constexpr int caption_row_height = 15;

// Number of reads of up to 999 characters (a longer line is read as
// several pieces); the file is rewound for the second pass.
int countlines(FILE *f);

// Draws the first lines pieces of caption in black from column 5, one
// caption_row_height row each from row top of canvas. The line ending of
// each piece is not drawn; a carriage return before it neither.
void draw_caption(gdImagePtr canvas, FILE *caption, int top, int lines);

// The night's page and its table as text.
//
//   night_page  index.html: contact sheet, sortable table, SVG plots, galleries
//   night_csv   one line per frame with the measures and the verdict
//   csv_header  the CSV's first line
#pragma once

#include <string>

#include "night.h"

// The page of night, its frames' thumb and full set and every other
// picture path relative to the page; limits are those the frames were
// marked by.
std::string night_page(const NIGHT &night, const QUALITYLIMITS &limits);

std::string csv_header();
std::string night_csv(const NIGHT &night);

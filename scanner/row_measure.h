// Runs of a projection and template placement, used to find the question
// rows and the bubbles of a strip.
#pragma once

#include "scanner/imaging/gray_image.h"

#include <utility>
#include <vector>

using Band = std::pair<int, int>;  // first and last index, both inclusive

// Entries below minValue become 0; runs of non-zero entries longer than
// minRun become bands, shorter ones are zeroed in the projection.
void findBands(std::vector<Band>& bands, std::vector<int>& projection, int minValue, int minRun);

// Moves (x, y) to the centre of the best placement of the template near it;
// unchanged when no placement scores above 0.
void matchTemplate(int& x, int& y, const GrayImage& image, const GrayImage& tmpl);

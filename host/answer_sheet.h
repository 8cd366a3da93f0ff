#pragma once

#include <string>

// An accepted "processImage" request: grades the photo and answers it.
// Returns the request's result code.
int handleProcessImageRequest(std::string& imgdata, const std::string& callback);

// Texts of the bridge library's status codes, as the drivers log them.
#pragma once

#include <string>

std::string hidUartStatusText(int status);

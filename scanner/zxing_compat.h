// The reader settings under the name each zxing-cpp release gives them:
// 2.x renamed DecodeHints to ReaderOptions (Debian 12 has 1.4; the Windows
// build, 2.3).
#pragma once

#include <ZXing/ReadBarcode.h>
#include <ZXing/ZXVersion.h>

#if ZXING_VERSION_MAJOR >= 2
using QrReaderOptions = ZXing::ReaderOptions;
#else
using QrReaderOptions = ZXing::DecodeHints;
#endif

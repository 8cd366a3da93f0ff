// qel-sheetgen: writes a photo of a filled answer sheet as PNG, with its ground truth as JSON.
#include "tools/sheetgen/sheetgen.h"

#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// Goes to standard output for --help and to standard error when the arguments do not fit. The
// defaults quoted here are plain text: the ones in effect stand in main, PhotoSpec and MarkStyle,
// so a default changed there has to be changed here too.
const char* kUsage = R"(usage: qel-sheetgen --out PHOTO.png [options]

The sheet:
  --type N              sheet type (0, 1, 2, 4, 5, 10, 11, 13, 14, 15; default 0)
  --student ID          the student identifier in the QR code (default S1024)
  --answers LIST        marked letters per question, comma separated: "A,B,,AC"
  --random-answers N    random answers from seed N (the default, with seed 1)
  --darkness LO:HI      darkness of the marks, 0 to 1 (default 0.7:1)
  --coverage LO:HI      share of each bubble filled; below 0.95 scribbled (default 1:1)
  --ink KIND            pencil (default), blue or red; an ink makes a colour photo
The photo:
  --size WxH            pixels (default 1200x1600)
  --turns N             quarter turns clockwise, 0 to 3
  --angle DEG           a further clockwise rotation
  --tilt-x T, --tilt-y T   perspective, -0.3 to 0.3
  --fill F              share of the photo the sheet spans (default 0.8)
  --shift-x S, --shift-y S the sheet's centre off the photo's, as a share
  --mirror              mirror image, as a front camera takes it
  --blur SIGMA          pixels (default 0.8)
  --noise SIGMA         grey levels (default 2)
  --exposure E          brightness of the light (default 1)
  --gradient G, --light-angle DEG, --vignette V, --shadow S   uneven light
  --background GREY     the desk (default 80)
  --paper-margin U      paper beyond the outline, millimetres (default 8)
  --seed N              photo noise and textures (default 1)
  --straight            write the straightened sheet the scanner works on instead
  --truth FILE.json     the ground truth (default: PHOTO with .json)
)";

// A lone number serves as both ends: "0.8" gives {0.8, 0.8}, while "0.7:1" gives {0.7, 1}.
// std::stod throws on text that does not start with a number, so calls belong inside main's try
// block.
std::pair<double, double> range(const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return {std::stod(s), std::stod(s)};
  return {std::stod(s.substr(0, colon)), std::stod(s.substr(colon + 1))};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sheetgen;
  // Keys keep their dashes, and a repeated option keeps its last value.
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Options without a value have to be caught before the general branch below, which would
    // swallow the next argument as their value.
    if (a == "--mirror" || a == "--straight") {
      opt[a] = "1";
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--shift-x -0.1" works. An option
      // that ends the line has no value left and falls through to the error.
      opt[a] = argv[++i];
    } else {
      std::cerr << "qel-sheetgen: unexpected argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (!opt.count("--out")) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    // The count test comes first because opt[key] would insert an empty entry for a missing key,
    // and a later opt.count would then take the option as given.
    auto num = [&](const char* key, double dflt) { return opt.count(key) ? std::stod(opt[key]) : dflt; };
    const int type = static_cast<int>(num("--type", 0));
    const SheetLayout* layout = findLayout(type);
    if (!layout) throw std::invalid_argument("no layout for sheet type " + std::to_string(type));
    const std::string student = opt.count("--student") ? opt["--student"] : "S1024";
    // Given answers win over random ones. The random seed passes through a double, which holds
    // whole numbers exactly up to 2^53.
    const std::vector<std::string> answers =
        opt.count("--answers") ? parseAnswers(opt["--answers"])
                               : randomAnswers(*layout, static_cast<uint64_t>(num("--random-answers", 1)));
    MarkStyle style;
    if (opt.count("--darkness")) std::tie(style.darknessMin, style.darknessMax) = range(opt["--darkness"]);
    if (opt.count("--coverage")) std::tie(style.coverageMin, style.coverageMax) = range(opt["--coverage"]);
    if (opt.count("--ink")) {
      const std::string ink = opt["--ink"];
      if (ink == "blue") style.ink = Ink::BlueInk;
      else if (ink == "red") style.ink = Ink::RedInk;
      else if (ink != "pencil") throw std::invalid_argument("--ink takes pencil, blue or red");
    }
    // One seed goes to both the marks and the photo's noise, while --random-answers has its own,
    // so the same answers can be photographed with different noise.
    const uint64_t seed = static_cast<uint64_t>(num("--seed", 1));
    const SheetGeometry geometry = layoutGeometry(*layout);
    const SheetContent content = contentFromAnswers(*layout, student, answers, style, seed);

    Photo photo;
    // The straightened sheet involves no camera, so the photo options are not read in this branch.
    if (opt.count("--straight")) {
      photo = straightenedSheet(geometry, content);
    } else {
      PhotoSpec shot;
      if (opt.count("--size")) {
        const std::string s = opt["--size"];
        const size_t x = s.find('x');
        if (x == std::string::npos) throw std::invalid_argument("--size takes WxH");
        shot.width = std::stoi(s.substr(0, x));
        shot.height = std::stoi(s.substr(x + 1));
      }
      shot.quarterTurns = static_cast<int>(num("--turns", 0));
      shot.angle = num("--angle", 0);
      shot.tiltX = num("--tilt-x", 0);
      shot.tiltY = num("--tilt-y", 0);
      // Where the fallback is the member itself, PhotoSpec holds the default; a literal such as
      // the 0 above sets it here.
      shot.fill = num("--fill", shot.fill);
      shot.shiftX = num("--shift-x", 0);
      shot.shiftY = num("--shift-y", 0);
      shot.mirror = opt.count("--mirror") > 0;
      shot.blur = num("--blur", shot.blur);
      shot.noise = num("--noise", shot.noise);
      shot.exposure = num("--exposure", shot.exposure);
      shot.lightGradient = num("--gradient", shot.lightGradient);
      shot.lightAngle = num("--light-angle", shot.lightAngle);
      shot.vignette = num("--vignette", shot.vignette);
      shot.shadow = num("--shadow", shot.shadow);
      shot.background = num("--background", shot.background);
      shot.paperMargin = num("--paper-margin", shot.paperMargin);
      shot.seed = seed;
      if (shot.quarterTurns < 0 || shot.quarterTurns > 3) throw std::invalid_argument("--turns takes 0 to 3");
      // Widened before multiplying, since 70000 x 70000 would overflow an int. 8192 x 8192 is
      // exactly the limit and passes; sides under 16 pixels are turned down by photographSheet.
      if (static_cast<long long>(shot.width) * shot.height > 64ll * 1024 * 1024) {
        throw std::invalid_argument("a photo of at most 64 megapixels");
      }
      photo = photographSheet(geometry, content, shot);
    }

    const std::string out = opt["--out"];
    std::string truthPath = opt.count("--truth") ? opt["--truth"] : out;
    if (!opt.count("--truth")) {
      // "sheet.png" leads to "sheet.json"; a name without a dot just gets the ending appended.
      const size_t dot = truthPath.rfind('.');
      truthPath = (dot == std::string::npos ? truthPath : truthPath.substr(0, dot)) + ".json";
    }
    // The photo goes first, so that a failure here leaves no new truth file describing a picture
    // that was not written.
    if (!writePhotoPng(out, photo)) throw std::runtime_error("cannot write " + out);
    // The truth names the photo without its folder: "out/a.png" is recorded as "a.png".
    const size_t slash = out.rfind('/');
    Json::StreamWriterBuilder b;
    b["indentation"] = " ";
    std::ofstream truthFile(truthPath);
    truthFile << Json::writeString(b, truthToJson(photo.truth, slash == std::string::npos ? out : out.substr(slash + 1),
                                                  photo.width, photo.height))
              << "\n";
    // Writing to a stream that failed to open does nothing and leaves it failed, so this one test
    // covers the open as well.
    if (!truthFile) throw std::runtime_error("cannot write " + truthPath);
    std::printf("%s: sheet type %d, %s, %d x %d; truth in %s\n", out.c_str(), type, photo.truth.qrText.c_str(),
                photo.width, photo.height, truthPath.c_str());
    return 0;
  } catch (const std::exception& e) {
    // Bad values, an unknown sheet type and failed writes arrive here as exceptions and exit with
    // 1; arguments that do not form options have already left with 2.
    std::cerr << "qel-sheetgen: " << e.what() << "\n";
    return 1;
  }
}

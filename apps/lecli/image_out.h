// PNG output for lecli: single frames and a contact sheet of evenly spaced frames.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace lecli {

// Writes packed RGB as PNG; throws on failure.
void writePng(const std::string& path, const uint8_t* rgb, int w, int h);
// Creates a directory and its parents; throws on failure.
void makeDirs(const std::string& dir);

// Keeps downscaled copies of up to 12 evenly spaced frames of a run and lays
// them out in a grid of 4 columns.
class ContactSheet {
 public:
  ContactSheet(int frames, int w, int h);
  void offer(int index, const uint8_t* rgb);  // keeps the frame when it is one of the chosen
  void write(const std::string& path) const;

 private:
  int frames_, w_, h_, tw_, th_;
  std::vector<int> picks_;
  std::vector<std::vector<uint8_t>> thumbs_;
};

}  // namespace lecli

// qvtool's page edits of TIFF files: deleting, moving and extracting pages and merging
// files, all without decoding a pixel, every output written through the safe-replace path.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

// The commands' lines for --help.
extern const char* const kTiffEditUsage;

bool QVToolIsTiffEdit(const std::string& command);
// Runs one command with its positional arguments and its --output value. A usage error
// raises std::invalid_argument; a failure raises std::runtime_error with the reason.
// Returns the exit status.
int QVToolRunTiffEdit(const std::string& command, const std::vector<std::string>& positional,
                      const std::optional<std::string>& output);

// "0,2,5-7" as page indexes in the order given; each must be below `pages`. Raises
// std::invalid_argument for text that is no page list, std::runtime_error for a page the
// file does not have (the message names `file`).
std::vector<int32_t> QVToolParsePageList(const std::string& text, int32_t pages, const std::string& file);

}  // namespace quarvel

// `krob extract [-C DIR] [-j N] [--keep-existing | --skip-existing]
// [--progress] ARCHIVE [PATTERN...]`: writes each record, or each record a
// pattern matches, to DIR/NAME, NAME being its stored name without leading
// separators.
#pragma once

namespace CLI {
class App;
}

void add_extract_command(CLI::App& app, int& exit_status);

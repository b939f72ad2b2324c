// The sections of qvvhdx_bench; each adds its figures to the context.
#pragma once

#include "bench_support.h"

namespace bench {

void RunIoSection(Context& context);
void RunCreateSection(Context& context);
void RunChainSection(Context& context);
void RunConvertSection(Context& context);
void RunScaleSection(Context& context);
void RunThreadsSection(Context& context);
void RunResizeSection(Context& context);
void RunCompactSection(Context& context);

}  // namespace bench

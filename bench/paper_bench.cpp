// The PDF printer: laying out the paper of a print run and drawing it as a
// PDF, for a run of typical letters (a page of 66 full lines is about 3 KB
// of paper).
#include "platform/host/paper/paper.h"
#include "platform/host/paper/paper_pdf.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// `pages` pages of indented letter lines.
std::string run_paper(int pages) {
    std::string paper;
    for (int line = 0; line < pages * 66; ++line)
        paper += "      We thank you for your order of the 12th and confirm delivery\r\n";
    return paper;
}

void BM_PaperLayout(benchmark::State& state) {
    std::string bytes = run_paper(int(state.range(0)));
    for (auto _ : state) {
        qp::Paper paper;
        paper.feed(bytes);
        benchmark::DoNotOptimize(paper.take_sheets());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_PaperLayout)->Arg(1)->Arg(40);

void BM_PaperPdf(benchmark::State& state) {
    qp::Paper paper;
    paper.feed(run_paper(int(state.range(0))));
    std::vector<qp::PaperPage> sheets = paper.take_sheets();
    const qp::PageLayout layout = qp::pdf_page_layout(paper.format());
    for (auto _ : state)
        benchmark::DoNotOptimize(qp::paper_pdf(sheets, layout));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sheets.size())); // pages
}
BENCHMARK(BM_PaperPdf)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond);

} // namespace

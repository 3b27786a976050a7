#pragma once

#include <string>
#include <vector>

namespace QuorinTool {

/// One line of a plot: its values, one per x value.
struct PlotSeries {
    std::string name;    ///< the data-name attribute: what the values are
    std::string label;   ///< shown in the legend
    std::string colour;  ///< any CSS colour
    std::vector<double> values;
    bool dashed = false;
};

/// A line plot as an HTML figure holding an inline SVG that scales to the
/// width of its container: axes with round ticks, one polyline per series
/// (broken where a value is not finite) and a legend. Every series' group
/// carries its values exactly (data-values, the shortest text that reads
/// back to each) so that the page can be checked against its source; the x
/// values are on the svg element (data-x). Text is HTML-escaped. The y
/// axis spans every value of `yInclude` too, so that a series can be seen
/// against a scale of its own (a count against 0 and its largest possible).
std::string SvgLinePlot(const std::string& title, const std::string& xLabel, const std::vector<double>& x,
                        const std::vector<PlotSeries>& series, const std::vector<double>& yInclude = {});

/// `text` with &, <, >, " and ' escaped for HTML text and attributes.
std::string HtmlEscape(const std::string& text);

}  // namespace QuorinTool

/*
 * Draws series of numbers as an SVG line plot inside an HTML figure, built as one string.
 * SvgLinePlot first finds the range of the finite values, rounds it to axes, and derives from them
 * two mappings from data to drawing units, which the grid, the tick labels and the lines all use.
 * The small helpers choose round steps and format the numbers. Drawn positions are rounded, while
 * the data attributes carry the values through ShortestNumber. Names, labels and colours pass
 * through HtmlEscape before they enter the markup.
 */
#include "report/SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "report/RunStatistics.h"

namespace QuorinTool {

namespace {

// The drawing's own units; the svg scales them to its container's width.
const double width = 480, height = 270;
const double left = 52, right = 12, top = 12, bottom = 40;
const double characterWidth = 8;  // at most, of a tick label's digit in the svg's font size
const int maxTicks = 12;          // a round step gives at most about twice the parts asked for

/// A round step (1, 2 or 5 times a power of ten) that cuts `range` into
/// about `parts` parts.
double RoundStep(double range, double parts) {
    // `range` must be above 0 for the logarithm. A range of 23 in 5 parts gives raw 4.6 and power
    // 1; 1 and 2 are too small, so the step is 5.
    const double raw = range / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= raw) return factor * power;
    // Reached when raw lies above 5 times the power: raw 7 gives a step of 10.
    return 10 * power;
}

// The ends of an axis in data units and the distance between its ticks.
struct Axis {
    double low, high, step;
};

// Widens the range outwards to whole steps, so that the data stay inside. From 3 to 26 in 5 parts
// the step is 5 and the axis runs from 0 to 30. For finite input the result has high above low,
// which the mappings in SvgLinePlot need as their divisor.
Axis RoundAxis(double low, double high, double parts) {
    if (!(high > low)) {
        // A flat series gets a band around it, so that it sits mid-plot.
        const double pad = low == 0 ? 1 : std::abs(low) * 0.1;
        // A series flat at 50 is padded by 5 to 45 and 55, which the rounding below widens to 44
        // and 56 with a step of 2. A flat 0 has no size to take a tenth of, so its pad is 1.
        low -= pad;
        high += pad;
    }
    const double step = RoundStep(high - low, parts);
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

// A tenth of a drawing unit is fine enough for the eye and keeps the markup short.
std::string Coordinate(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string TickText(double value, double step) {
    if (std::abs(value) < step * 1e-9) value = 0;  // no "-0" or "1e-17" at the origin
    char text[32];
    // Six significant digits hide the rounding of counted steps: 3 * 0.1 prints as 0.3, not
    // 0.30000000000000004.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
    std::string escaped;
    // Going through the input once, character by character, keeps the ampersand of an inserted
    // entity from being escaped again. Other bytes, those of UTF-8 text included, pass unchanged.
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string SvgLinePlot(const std::string& title, const std::string& xLabel, const std::vector<double>& x,
                        const std::vector<PlotSeries>& series, const std::vector<double>& yInclude) {
    // The bounds start inverted, so the first value replaces both, and a low still above its high
    // afterwards means that no value was seen.
    double xLow = HUGE_VAL, xHigh = -HUGE_VAL, yLow = HUGE_VAL, yHigh = -HUGE_VAL;
    for (double value : x) {
        xLow = std::min(xLow, value);
        xHigh = std::max(xHigh, value);
    }
    // The same limits apply as in the drawing loop below: values without an x partner and values
    // that are not finite do not stretch the axis.
    for (const PlotSeries& line : series)
        for (std::size_t i = 0; i < line.values.size() && i < x.size(); ++i)
            if (std::isfinite(line.values[i])) {
                yLow = std::min(yLow, line.values[i]);
                yHigh = std::max(yHigh, line.values[i]);
            }
    for (double value : yInclude)
        if (std::isfinite(value)) {
            yLow = std::min(yLow, value);
            yHigh = std::max(yHigh, value);
        }
    if (x.empty()) xLow = xHigh = 0;
    // With nothing finite to show, the range becomes a flat 0, which RoundAxis turns into -1 to 1,
    // so an empty plot still has a frame and ticks.
    if (yLow > yHigh) yLow = yHigh = 0;
    // The generations span the plot exactly; round ticks fall inside.
    Axis xAxis = RoundAxis(xLow, xHigh, 6);
    // x from 0 to 47 gets a step of 10 and a rounded end of 50, which is put back to 47. With a
    // single x value the padded band must stay, or px would divide by zero.
    if (xHigh > xLow) {
        xAxis.low = xLow;
        xAxis.high = xHigh;
    }
    const Axis yAxis = RoundAxis(yLow, yHigh, 5);
    const double plotWidth = width - left - right, plotHeight = height - top - bottom;
    const auto px = [&](double value) { return left + (value - xAxis.low) / (xAxis.high - xAxis.low) * plotWidth; };
    // SVG's y grows downwards, so the distance is taken off the bottom edge: the axis low lands at
    // 230 and its high at 12.
    const auto py = [&](double value) {
        return top + plotHeight - (value - yAxis.low) / (yAxis.high - yAxis.low) * plotHeight;
    };

    std::ostringstream svg;
    svg << "<figure class=\"plot\">\n<figcaption>" << HtmlEscape(title) << "</figcaption>\n";
    svg << "<svg viewBox=\"0 0 " << width << " " << height << "\" role=\"img\" aria-label=\"" << HtmlEscape(title)
        << "\" data-x=\"";
    for (std::size_t i = 0; i < x.size(); ++i) svg << (i ? " " : "") << ShortestNumber(x[i]);
    svg << "\">\n";
    // Grid lines and tick labels; half a step of slack keeps the last tick.
    // Ticks are counted, not stepped: near 1e16 a step of 0.5 adds nothing.
    for (int i = 0; i <= maxTicks; ++i) {
        const double value = yAxis.low + i * yAxis.step;
        // Written as a negated comparison so that a NaN ends the loop as well.
        if (!(value <= yAxis.high + yAxis.step / 2)) break;
        const std::string y = Coordinate(py(value));
        svg << "<line class=\"grid\" x1=\"" << left << "\" x2=\"" << width - right << "\" y1=\"" << y << "\" y2=\"" << y
            << "\"/><text class=\"tick\" x=\"" << left - 6 << "\" y=\"" << y << "\" text-anchor=\"end\" dy=\"0.35em\">"
            << TickText(value, yAxis.step) << "</text>\n";
    }
    // The x axis may begin between ticks, so the first one is the next multiple of the step: an
    // axis from 3 with step 10 starts its ticks at 10.
    const double firstX = std::ceil(xAxis.low / xAxis.step) * xAxis.step;
    for (int i = 0; i <= maxTicks; ++i) {
        const double value = firstX + i * xAxis.step;
        // The slack covers rounding error and no more. Half a step, as on the y axis, could put a
        // tick outside the frame, because the x axis does not end on a whole step.
        if (!(value <= xAxis.high + xAxis.step * 1e-9)) break;
        const std::string xText = Coordinate(px(value));
        const std::string label = TickText(value, xAxis.step);
        // A label centred on a tick at the right edge would be cut off there.
        const bool atEdge = px(value) + label.size() * characterWidth / 2 > width;
        svg << "<line class=\"grid\" x1=\"" << xText << "\" x2=\"" << xText << "\" y1=\"" << top << "\" y2=\""
            << top + plotHeight << "\"/><text class=\"tick\" x=\"" << (atEdge ? Coordinate(width - 1) : xText)
            << "\" y=\"" << top + plotHeight + 16 << "\" text-anchor=\"" << (atEdge ? "end" : "middle") << "\">"
            << label << "</text>\n";
    }
    svg << "<rect class=\"frame\" x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotWidth << "\" height=\""
        << plotHeight << "\"/>\n";
    svg << "<text class=\"label\" x=\"" << left + plotWidth / 2 << "\" y=\"" << height - 6
        << "\" text-anchor=\"middle\">" << HtmlEscape(xLabel) << "</text>\n";

    for (const PlotSeries& line : series) {
        // The attribute lists the whole series, including values that are not finite and those the
        // drawing skips for want of an x.
        svg << "<g class=\"series\" data-name=\"" << HtmlEscape(line.name) << "\" data-values=\"";
        for (std::size_t i = 0; i < line.values.size(); ++i) svg << (i ? " " : "") << ShortestNumber(line.values[i]);
        svg << "\" stroke=\"" << HtmlEscape(line.colour) << "\" fill=\"" << HtmlEscape(line.colour) << "\">\n";
        // One polyline per stretch of finite values.
        std::vector<std::string> stretch;
        // Draws the points gathered so far and empties the list for the next stretch. A polyline
        // of one point would show nothing, so a lone value becomes a dot; an empty stretch writes
        // nothing.
        const auto flush = [&]() {
            if (stretch.size() == 1) {
                const std::size_t comma = stretch[0].find(',');
                svg << "<circle cx=\"" << stretch[0].substr(0, comma) << "\" cy=\"" << stretch[0].substr(comma + 1)
                    << "\" r=\"3\"/>\n";
            } else if (!stretch.empty()) {
                // The group's fill is meant for the dots. A polyline that inherited it would be
                // painted as a filled area.
                svg << "<polyline fill=\"none\"" << (line.dashed ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
                for (std::size_t i = 0; i < stretch.size(); ++i) svg << (i ? " " : "") << stretch[i];
                svg << "\"/>\n";
            }
            stretch.clear();
        };
        for (std::size_t i = 0; i < line.values.size() && i < x.size(); ++i) {
            if (std::isfinite(line.values[i]))
                stretch.push_back(Coordinate(px(x[i])) + "," + Coordinate(py(line.values[i])));
            else
                flush();
        }
        // The last stretch has no gap after it to trigger the drawing. Values 1, 2, nan, 4 give a
        // polyline of two points in the loop and a dot here.
        flush();
        svg << "</g>\n";
    }
    svg << "</svg>\n<ul class=\"legend\">";
    for (const PlotSeries& line : series)
        svg << "<li><span class=\"swatch" << (line.dashed ? " dashed" : "")
            << "\" style=\"border-color:" << HtmlEscape(line.colour) << "\"></span>" << HtmlEscape(line.label)
            << "</li>";
    svg << "</ul>\n</figure>\n";
    return svg.str();
}

}  // namespace QuorinTool

/*
 * Places the child widgets and meters, and handles the mouse presses that reach the editor itself.
 * resized() stores the meter bounds that painting and dragging later read, so a meter added
 * afterwards needs another call. mouseDown() picks a meter, mouseDrag() turns the pointer height
 * into a value, and mouseUp() ends the gesture; `draggedMeter` links the three, with -1 for no
 * drag.
 */
#include "Editor.h"

#include <algorithm>

namespace qx
{
bool inDragZone (juce::Rectangle<int> bar, juce::Point<int> p) noexcept
{
    const int left = bar.getX() - 16;
    // A bar at x = 100 and 22 wide covers 84 up to, but not including, 138; the lower limit keeps
    // right from falling below left.
    const int right = bar.getX() + std::max (bar.getWidth(), -32) + 16;
    const int top = bar.getY() - 8;
    const int bottom = bar.getY() + std::max (bar.getHeight(), -16) + 8;
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
}

void Editor::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int lw = std::min (w, kLeftColumnWidth);
    const int top = std::min (h, kHeaderHeight);
    const int gridWidth = columns * kCellWidth;

    gridArea = { kLeftColumnWidth, kHeaderHeight, gridWidth, h - 56 };

    if (headerComponent != nullptr)
        headerComponent->setBounds (gridWidth - 2, 11, 88, 24);

    int remW = w - lw;
    const int remH = h - top;
    const int barHeight = std::max (remH - 44, 0);

    // Fills slots from the right edge, last meter first, so the list reads left to right. A
    // 76-pixel slot holds a 22-pixel bar; the 27 on each side leave room for marks and tick
    // labels. The main meter takes the slot left of them.
    for (auto it = meters.rbegin(); it != meters.rend(); ++it)
    {
        const int mw = std::min (remW, kMeterWidth);
        it->bounds = { lw + remW - mw + 27, top + 18, std::max (mw - 54, 0), barHeight };
        remW -= mw;
    }

    if (meterHidden)
    {
        meterBounds = {};
    }
    else
    {
        const int mc = std::min (remW, kMainMeterWidth);
        meterBounds = { lw + remW - mc + 24, top + 18, std::max (mc - 48, 0), barHeight };
    }

    if (powerButton != nullptr)
        powerButton->setBounds (gridWidth + 84, 11, 98, 24);

    for (auto* c : controls)
    {
        const int left = lw + c->x;
        const int cellTop = top + c->y;
        const int lh = std::min (c->height, 18);
        c->label.setBounds (left, cellTop, kCellWidth, lh);
        const int body = cellTop + lh;
        int bh = c->height - lh;

        if (c->hasSwitch)
        {
            const int sh = std::min (bh, 20);
            bh -= sh;
            if (c->button != nullptr)
                c->button->setBounds (left + 14, body + bh - (20 - sh) / 2, 76, 20);
            if (c->knob != nullptr)
                c->knob->setBounds (left, body, kCellWidth, bh);
        }
        else
        {
            if (c->knob != nullptr)
                c->knob->setBounds (left, body, kCellWidth, bh);

            if (c->button != nullptr)
            {
                // In a 122-pixel cell the body is 104 high: the button starts 38 down and the
                // 18-pixel caption 16 down, ending 4 above the button.
                const int by = body + (bh - 28) / 2;
                const juce::Rectangle<int> captionAbove (left, body + (bh - 18) / 2 - 27, kCellWidth, 18);
                c->button->setBounds (left + 6, by, 92, 28);
                if (c->knob == nullptr)
                    c->label.setBounds (captionAbove);
                if (c->inGroup)
                {
                    c->button->setBounds (left + 10, by, 84, 28);
                    c->label.setBounds (captionAbove);
                }
            }
        }

        if (c->combo != nullptr)
        {
            int cx = left + 6;
            int cw = 92;
            for (const auto& [id, extra] : comboWidths)
            {
                if (id == c->id)
                {
                    // Widens to the left with the right edge fixed: an extra of 20 moves x back by
                    // 20 and makes the box 112 wide.
                    cx -= extra;
                    cw = std::max (cw + extra, 0);
                }
            }
            c->combo->setBounds (cx, body + (bh - 26) / 2, cw, 26);
            c->label.setBounds (cx + cw / 2 - 52, body + bh / 2 - 36, kCellWidth, 18);
        }
    }
}

void Editor::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.getEventRelativeTo (this).getPosition();
    const bool overHandle = std::any_of (meters.begin(), meters.end(), [p] (const Meter& m)
                                         { return m.setMark != nullptr && inDragZone (m.bounds, p); });
    setMouseCursor (overHandle ? juce::MouseCursor::UpDownResizeCursor : juce::MouseCursor::NormalCursor);
}

// Knobs come before meters. A dimmed or bypassed knob lets clicks through, so its presses arrive
// here.
void Editor::mouseDown (const juce::MouseEvent& e)
{
    draggedMeter = -1;
    const auto p = e.getEventRelativeTo (this).getPosition();

    for (auto* c : controls)
    {
        if (c->knob == nullptr || ! c->knob->getBounds().contains (p))
            continue;

        // This press only unlocks the knob.
        if (c->dimmed)
        {
            c->dimmed = false;
            c->knob->setAlpha (1.0f);
            c->label.setAlpha (1.0f);
            c->knob->setInterceptsMouseClicks (true, true);
            return;
        }

        // This press only switches the knob's bypass switch off.
        if (c->switchParam != nullptr && c->switchParam->getValue() > 0.5f && c->buttonAttachment != nullptr)
        {
            c->buttonAttachment->setValueAsCompleteGesture (0.0f);
            return;
        }
    }

    // There is no break: where zones overlap, the last meter wins.
    for (size_t i = 0; i < meters.size(); ++i)
        if (meters[i].setMark != nullptr && inDragZone (meters[i].bounds, p))
            draggedMeter = (int) i;

    if (draggedMeter >= 0)
    {
        if (auto& gesture = meters[(size_t) draggedMeter].markGesture)
            gesture (true);
        // A plain click sets the mark too, and the gesture has begun before the first setMark().
        mouseDrag (e);
    }
}

void Editor::mouseDrag (const juce::MouseEvent& e)
{
    if (draggedMeter < 0)
        return;

    auto& m = meters[(size_t) draggedMeter];
    const auto y = e.getEventRelativeTo (this).getPosition().y;
    const auto bar = m.bounds;
    // Bottom is 0, top is 1, and a pointer beyond the bar stays at the end. With y = 66, height
    // 100 and a range of -60 to 0, a pointer at 91 gives 0.75 and the mark -15.
    const float t = std::clamp ((float) (bar.getY() + bar.getHeight() - y) / (float) std::max (bar.getHeight(), 1),
                                0.0f, 1.0f);
    m.setMark (m.lo + (m.hi - m.lo) * t);
    repaint();
}

void Editor::mouseUp (const juce::MouseEvent&)
{
    if (draggedMeter >= 0)
        if (auto& gesture = meters[(size_t) draggedMeter].markGesture)
            gesture (false);
    draggedMeter = -1;
}
} // namespace qx

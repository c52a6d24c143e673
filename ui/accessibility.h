#pragma once

// What assistive technology and the keyboard need of a window: a name for every control, the
// tab order of its layouts, shortcuts shown in the tooltips of the controls they press, and
// announcements of a change of state.
//
// Qt already gives a screen reader a control's tooltip as its description and a label's text
// as the name of its buddy. What it lacks here: the names of buttons whose text is an emoji or
// starts with one ("⬇️ Start Download" would be read as "down arrow Start Download"), of fields
// without a label, and a tab order that follows the layout where a control was created after
// the ones that stand below or beside it.

#include <QKeySequence>
#include <QList>
#include <QString>

class QWidget;

namespace accessibility {

// The text of a control as it should be spoken: without its mnemonic marker ('&', "&&" for a
// plain '&'), without the emoji and symbols before the first letter or digit, and without a
// trailing ':'.
QString spoken_text(const QString& text);

// Whether the keyboard can reach the widget with Tab (buttons, fields, lists, views...).
bool takes_tab_focus(const QWidget* widget);

// The name assistive technology reads for the widget (what its accessible interface says).
QString accessible_name_of(QWidget* widget);

// Gives every control under `root` (and `root` itself) a spoken name where it has none of its
// own: a button the spoken text of its label, a field the spoken text of the label whose buddy
// it is, else its placeholder. Buttons whose label changes (Pause / Resume, the cycle buttons)
// keep their name in step with it. Read-only text views can be read with the keyboard's caret
// and give Tab back to the window.
void name_controls(QWidget* root);

// The widgets under `root` that Tab can reach, in the order of the layouts: a box layout's
// items in their order, a grid's row by row, a splitter's and a stack's pages in order, and
// the children no layout places after those of the layout.
QList<QWidget*> layout_order(QWidget* root);

// Sets the tab order of `root` to layout_order(root).
void set_tab_order_by_layout(QWidget* root);

// Appends " (Ctrl+P)" to the tooltip of `widget`, now and whenever the tooltip is set again.
void show_shortcut_in_tooltip(QWidget* widget, const QKeySequence& shortcut);

// Tells assistive technology of a change of state ("Download paused", the end of a download):
// the text becomes the widget's accessible description and an alert is raised on it (Qt 5 has
// no announcement event of its own).
void announce(QWidget* widget, const QString& text);

}  // namespace accessibility

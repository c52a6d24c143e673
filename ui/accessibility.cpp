/*
 * Gives the controls of a window spoken names, a tab order and tooltips that show their shortcuts,
 * and raises alerts for assistive technology. Naming and tab order share one recursive walk that
 * follows the layouts and collects what a predicate picks: focusable controls for the tab order,
 * labels as well for naming. A name worked out from a control's own texts is marked with a dynamic
 * property, so a later run may replace it, while a name set elsewhere stays. The walk sees the
 * widgets that exist when it runs, so both passes belong after the window is built.
 */
#include "ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>

namespace accessibility {

namespace {

// Marks a name this file gave (and may give again when the control's label changes).
const char* const kDerivedNameProperty = "tolvex_derived_accessible_name";

QString first_line(const QString& text) {
    return text.section(QLatin1Char('\n'), 0, 0).trimmed();
}

// Searches the labels of the whole window, since a buddy label need not be a sibling of its
// control. The result is null if no label points at the widget.
QLabel* buddy_label_of(QWidget* widget) {
    QWidget* top = widget->window();
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (label->buddy() == widget) {
            return label;
        }
    }
    return nullptr;
}

// The name a control would be given from what it shows.
QString derived_name(QWidget* widget) {
    // A button is named by its own text, another control by its buddy label or else its
    // placeholder; the first line of the tooltip is the last resort for both. A button that shows
    // just "⬇️" has no letter or digit, so its spoken text is empty and the tooltip names it.
    QString name;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        name = spoken_text(button->text());
    } else {
        if (QLabel* label = buddy_label_of(widget)) {
            name = spoken_text(label->text());
        }
        if (name.isEmpty()) {
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                name = spoken_text(edit->placeholderText());
            } else if (auto* text = qobject_cast<QTextEdit*>(widget)) {
                name = spoken_text(text->placeholderText());
            }
        }
    }
    if (name.isEmpty()) {
        name = spoken_text(first_line(widget->toolTip()));
    }
    return name;
}

// Keeps a derived name in step with the control's label: a label is set along with a repaint
// or a new tooltip, so either brings the name up to date.
class NameKeeper : public QObject {
  public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Paint:
            case QEvent::ToolTipChange:
            case QEvent::Show:
                refresh(static_cast<QWidget*>(watched));
                break;
            default:
                break;
        }
        // False lets the event go on to the control; true would swallow its painting.
        return false;
    }

    static void refresh(QWidget* widget) {
        if (!widget->property(kDerivedNameProperty).toBool()) {
            return;
        }
        const QString name = derived_name(widget);
        // Paint events come often, so the name is set only when it differs. An empty result leaves
        // the old name in place.
        if (!name.isEmpty() && name != widget->accessibleName()) {
            widget->setAccessibleName(name);
        }
    }
};

// Event filter that keeps a suffix at the end of a widget's tooltip. It is a child of that widget
// and is destroyed with it.
class ShortcutTooltip : public QObject {
  public:
    ShortcutTooltip(QWidget* widget, QString suffix) : QObject(widget), suffix_(std::move(suffix)) {
        apply(widget);
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ToolTipChange) {
            apply(static_cast<QWidget*>(watched));
        }
        return false;
    }

  private:
    void apply(QWidget* widget) {
        const QString tip = widget->toolTip();
        // setToolTip raises ToolTipChange, which leads back here through the filter. "Pause"
        // becomes "Pause (Ctrl+P)", and the second pass finds the suffix and stops.
        if (!tip.endsWith(suffix_)) {
            widget->setToolTip(tip.isEmpty() ? suffix_.trimmed() : tip + suffix_);
        }
    }

    QString suffix_;
};

bool is_window_or_popup(const QWidget* widget) {
    return widget->isWindow();
}

// The walk of a window in the order of its layouts, collecting the widgets `is_stop` picks (a
// picked widget's own children are not walked).
struct Walk {
    QWidget* root;
    // A plain function pointer, so a lambda passed here must not capture anything.
    bool (*is_stop)(const QWidget*);
    QList<QWidget*> out;
    // Widgets already visited, so that a child reached both through a layout and through its
    // parent's child list is collected once.
    QSet<QWidget*> seen;
};

void collect(QWidget* widget, Walk& walk);

void collect_layout(QLayout* layout, Walk& walk) {
    struct Placed {
        int row;
        int column;
        int index;
        QLayoutItem* item;
    };
    QList<Placed> items;
    auto* grid = qobject_cast<QGridLayout*>(layout);
    for (int i = 0; i < layout->count(); ++i) {
        // Outside a grid, row and column stay 0, so the stable sort keeps the layout's own order.
        // Grid items added at (1,0), (0,1) and (0,0) are visited as (0,0), (0,1), (1,0).
        Placed placed{0, 0, i, layout->itemAt(i)};
        if (grid != nullptr) {
            int row_span = 0;
            int column_span = 0;
            grid->getItemPosition(i, &placed.row, &placed.column, &row_span, &column_span);
        }
        items << placed;
    }
    std::stable_sort(items.begin(), items.end(), [](const Placed& a, const Placed& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    // An item that holds neither a widget nor a layout, such as a spacer, is passed over.
    for (const Placed& placed : items) {
        if (QWidget* widget = placed.item->widget()) {
            collect(widget, walk);
        } else if (QLayout* inner = placed.item->layout()) {
            collect_layout(inner, walk);
        }
    }
}

void collect(QWidget* widget, Walk& walk) {
    // Nested windows, such as dialogs parented to a widget in this one, have a tab order of their
    // own and are left out. The root is exempt because it may be a window itself.
    if (walk.seen.contains(widget) || (widget != walk.root && is_window_or_popup(widget))) {
        return;
    }
    walk.seen.insert(widget);
    // The root is not a stop even if the predicate would pick it; otherwise the walk would end at
    // once.
    if (widget != walk.root && walk.is_stop(widget)) {
        // A focusable control is one stop; its own parts (a view's scroll bars) are not.
        walk.out << widget;
        return;
    }
    // Splitters and stacks are read by index, so pages that are not showing are collected too.
    if (auto* splitter = qobject_cast<QSplitter*>(widget)) {
        for (int i = 0; i < splitter->count(); ++i) {
            collect(splitter->widget(i), walk);
        }
    } else if (auto* stack = qobject_cast<QStackedWidget*>(widget)) {
        for (int i = 0; i < stack->count(); ++i) {
            collect(stack->widget(i), walk);
        }
    } else if (auto* area = qobject_cast<QScrollArea*>(widget)) {
        if (area->widget() != nullptr) {
            collect(area->widget(), walk);
        }
    } else if (widget->layout() != nullptr) {
        collect_layout(widget->layout(), walk);
    }
    // Widgets handled above turn up here again and are dropped by `seen`; the rest are children
    // that the branches above did not reach.
    for (QObject* child : widget->children()) {
        if (auto* child_widget = qobject_cast<QWidget*>(child)) {
            collect(child_widget, walk);
        }
    }
}

}  // namespace

// "&Save && Close:" becomes "Save & Close": the single marker is dropped, the pair gives one '&',
// and the colon is cut at the end. Text without a letter or digit gives an empty string, which
// callers take as "no name here".
QString spoken_text(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    // The test looks at single UTF-16 units. An emoji stored as a surrogate pair is skipped as two
    // units, since neither half counts as a letter or number.
    int start = 0;
    while (start < out.size() && !out[start].isLetterOrNumber()) {
        ++start;
    }
    out = out.mid(start).trimmed();
    while (out.endsWith(QLatin1Char(':'))) {
        out.chop(1);
        out = out.trimmed();
    }
    return out;
}

// Only the focus policy counts, so hidden and disabled controls qualify as well and have their
// place when they are shown or enabled.
bool takes_tab_focus(const QWidget* widget) {
    if (widget == nullptr || qobject_cast<const QScrollBar*>(widget) != nullptr) {
        return false;
    }
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

QString accessible_name_of(QWidget* widget) {
    QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
    return interface != nullptr ? interface->text(QAccessible::Name) : QString();
}

// May run again on the same root: marked names are worked out afresh, other names are kept.
void name_controls(QWidget* root) {
    // The controls and labels in reading order: a control that has no name of its own is
    // named by the label before it (a list under its heading, a page under its title).
    Walk reading{root,
                 [](const QWidget* widget) {
                     return takes_tab_focus(widget) || qobject_cast<const QLabel*>(widget);
                 },
                 {},
                 {}};
    collect(root, reading);
    // Goes back from the widget to the nearest label with plain, speakable text, passing over
    // other controls on the way. A widget the walk did not collect, such as the root, has index
    // -1, so the loop does not run and the result is empty.
    auto heading_before = [&reading](QWidget* widget) {
        const int at = reading.out.indexOf(widget);
        for (int i = at - 1; i >= 0; --i) {
            if (auto* label = qobject_cast<QLabel*>(reading.out[i])) {
                const QString text = spoken_text(first_line(label->text()));
                if (!text.isEmpty() && !Qt::mightBeRichText(label->text())) {
                    return text;
                }
            }
        }
        return QString();
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        if (auto* view = qobject_cast<QTextEdit*>(widget); view != nullptr && view->isReadOnly()) {
            // A log is read line by line with the caret; Tab leaves it.
            view->setTextInteractionFlags(view->textInteractionFlags() |
                                          Qt::TextSelectableByKeyboard);
            view->setTabChangesFocus(true);
        }
        if (!takes_tab_focus(widget)) {
            continue;
        }
        QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
        // This stands before the check for an existing name, so controls with a name of their own
        // get a description too.
        if (interface != nullptr && interface->text(QAccessible::Description).isEmpty() &&
            !widget->toolTip().isEmpty()) {
            // Views (lists, tables) do not offer their tooltip themselves.
            widget->setAccessibleDescription(widget->toolTip());
        }
        const bool derived = widget->property(kDerivedNameProperty).toBool();
        if (!widget->accessibleName().isEmpty() && !derived) {
            continue;
        }
        QString name = derived_name(widget);
        if (name.isEmpty() && !derived) {
            // A name from a heading is not marked, so the next run treats it as the control's own
            // and leaves it alone.
            name = heading_before(widget);
            if (!name.isEmpty()) {
                widget->setAccessibleName(name);
            }
            continue;
        }
        // A marked control whose sources are now all empty keeps its last name.
        if (name.isEmpty()) {
            continue;
        }
        widget->setAccessibleName(name);
        // Done at the first naming only, so repeated calls do not stack filters on a button. Other
        // controls get the mark but no filter; their names follow a changed label at the next
        // call.
        if (!derived) {
            widget->setProperty(kDerivedNameProperty, true);
            if (qobject_cast<QAbstractButton*>(widget) != nullptr) {
                widget->installEventFilter(new NameKeeper(widget));
            }
        }
    }
}

QList<QWidget*> layout_order(QWidget* root) {
    Walk walk{root, &takes_tab_focus, {}, {}};
    collect(root, walk);
    return walk.out;
}

void set_tab_order_by_layout(QWidget* root) {
    const QList<QWidget*> order = layout_order(root);
    // Links neighbours in turn: A, B, C gives A to B, then B to C. With fewer than two stops the
    // loop does not run.
    for (int i = 0; i + 1 < order.size(); ++i) {
        QWidget::setTabOrder(order[i], order[i + 1]);
    }
}

void show_shortcut_in_tooltip(QWidget* widget, const QKeySequence& shortcut) {
    const QString suffix = QStringLiteral(" (%1)").arg(shortcut.toString(QKeySequence::NativeText));
    // The widget becomes the parent of the new object and deletes it.
    new ShortcutTooltip(widget, suffix);
}

void announce(QWidget* widget, const QString& text) {
    if (widget == nullptr) {
        return;
    }
    // Set before the alert goes out, so a reader that reacts to it finds the new text. It replaces
    // any earlier description, including one taken from the tooltip.
    widget->setAccessibleDescription(text);
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace accessibility

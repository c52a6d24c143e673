#pragma once

// A button that steps through a closed set of values, one per click: a table of {value, text,
// tooltip} in cycle order. A value outside the table (an unknown stored text) shows the
// table's unknown row and steps to the first value.

#include <QList>
#include <QPushButton>
#include <QString>

class CycleButton : public QPushButton {
  public:
    struct Entry {
        QString value;
        QString text;
        QString tooltip;
    };

    CycleButton(QList<Entry> entries, Entry unknown, QWidget* parent = nullptr);

    // The current value, as stored; it may lie outside the table.
    const QString& value() const { return value_; }
    // Shows the value: its text and tooltip (the unknown row's for a value outside the table).
    void set_value(const QString& value);
    // Whether the value is one of the table.
    bool knows(const QString& value) const;
    // The value after `value` in the table; the first for the last one and for one outside it.
    QString next(const QString& value) const;

    // The texts of every row, for sizing the button to its longest.
    QStringList texts() const;
    // The row of a value (the unknown row for a value outside the table).
    const Entry& entry_of(const QString& value) const;

  private:
    QList<Entry> entries_;
    Entry unknown_;
    QString value_;
};

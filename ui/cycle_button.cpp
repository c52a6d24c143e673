/*
 * Finds rows by a linear search in which the first match wins, with a separate unknown row as
 * fallback; a click changes nothing by itself, so the owner calls next and set_value.
 */
#include "ui/cycle_button.h"

CycleButton::CycleButton(QList<Entry> entries, Entry unknown, QWidget* parent)
    : QPushButton(parent), entries_(std::move(entries)), unknown_(std::move(unknown)) {}

const CycleButton::Entry& CycleButton::entry_of(const QString& value) const {
    for (const Entry& entry : entries_) {
        if (entry.value == value) {
            return entry;
        }
    }
    return unknown_;
}

bool CycleButton::knows(const QString& value) const {
    // Compares addresses, not contents: entry_of returns unknown_ itself when no row matched.
    return &entry_of(value) != &unknown_;
}

QString CycleButton::next(const QString& value) const {
    for (int i = 0; i < entries_.size(); ++i) {
        if (entries_[i].value == value) {
            // With three rows, index 2 gives (2 + 1) % 3 = 0, the first row.
            return entries_[(i + 1) % entries_.size()].value;
        }
    }
    return entries_.isEmpty() ? QString() : entries_.first().value;
}

void CycleButton::set_value(const QString& value) {
    value_ = value;
    const Entry& entry = entry_of(value);
    setText(entry.text);
    setToolTip(entry.tooltip);
}

QStringList CycleButton::texts() const {
    QStringList out;
    for (const Entry& entry : entries_) {
        out << entry.text;
    }
    return out;
}

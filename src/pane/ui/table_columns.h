#pragma once
// Column identifiers of a table, kept on its header items, so that the data source answers
// by identifier whatever the order of the columns.
#include <QStringList>
#include <QTableWidget>

namespace ha {

inline void setColumnIdentifiers(QTableWidget* table, const QStringList& identifiers) {
  table->setColumnCount(int(identifiers.size()));
  for (int column = 0; column < int(identifiers.size()); ++column) {
    auto* header = new QTableWidgetItem(identifiers[column]);
    header->setData(Qt::UserRole, identifiers[column]);
    table->setHorizontalHeaderItem(column, header);
  }
}

inline QString columnIdentifier(const QTableWidget* table, int column) {
  const QTableWidgetItem* header = table->horizontalHeaderItem(column);
  return header ? header->data(Qt::UserRole).toString() : QString();
}

}  // namespace ha

/*
 * Reports selection changes and drops in the volume tables through callbacks that the owner sets.
 * A drag passes through dragEnterEvent, then dragMoveEvent, then dropEvent; the last two turn the
 * position into a row and an operation with proposedDrop and ask validateDrop about them. With no
 * callbacks set, nothing is told and no drop is taken.
 */
#include "pane/ui/volumes_table_view.h"

#include <QDropEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>

namespace ha {

int VLVolumesTableView::selectedRow() const {
  const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
  if (rows.isEmpty()) return -1;
  // selectedRows promises no order, so the smallest row is searched for.
  int first = rows.front().row();
  for (const QModelIndex& index : rows) first = std::min(first, index.row());
  return first;
}

void VLVolumesTableView::keyPressEvent(QKeyEvent* event) {
  const int before = selectedRow();
  if (event->key() == Qt::Key_Tab) {
    // The focus chain's own step: the item view's would move to the next cell.
    QWidget::focusNextPrevChild(true);
    event->accept();
  } else {
    QTableWidget::keyPressEvent(event);
  }
  if (selectedRow() != before && doVolumeChanged) doVolumeChanged();
}

void VLVolumesTableView::mousePressEvent(QMouseEvent* event) {
  // The base class handles the press first, so that the callback finds the new selection.
  QTableWidget::mousePressEvent(event);
  if (doVolumeChanged) doVolumeChanged();
}

std::pair<int, DropOperation> DropTargetTable::proposedDrop(const QPoint& pos) const {
  const int row = rowAt(pos.y());
  if (row < 0) return {rowCount(), DropOperation::Above};
  const QRect rect = visualRect(model()->index(row, 0));
  // Near a row's edge a drop goes between rows; in its middle onto it.
  const int margin = std::clamp(rect.height() / 4, 2, 12);
  // A row 30 pixels high gives a margin of 7: its top 7 pixels mean above this row, its bottom 7
  // above the next one, and the 16 between them onto it.
  if (pos.y() - rect.top() < margin) return {row, DropOperation::Above};
  if (rect.bottom() - pos.y() < margin) return {row + 1, DropOperation::Above};
  return {row, DropOperation::On};
}

bool DropTargetTable::wouldTake(const QMimeData* data, const QPoint& pos) const {
  if (!validateDrop) return false;
  auto [row, operation] = proposedDrop(pos);
  return validateDrop(data, row, operation);
}

void DropTargetTable::dragEnterEvent(QDragEnterEvent* event) {
  // The position decides in the moves that follow.
  if (validateDrop && event->mimeData()) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void DropTargetTable::dragMoveEvent(QDragMoveEvent* event) {
  if (wouldTake(event->mimeData(), event->position().toPoint())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void DropTargetTable::dropEvent(QDropEvent* event) {
  const QPoint pos = event->position().toPoint();
  auto [row, operation] = proposedDrop(pos);
  // Validated once more for the final position. A false from acceptDrop refuses the drop as well.
  if (wouldTake(event->mimeData(), pos) && acceptDrop && acceptDrop(event->mimeData(), row, operation)) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace ha

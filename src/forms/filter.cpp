// The filter dialog of a list frame: one condition row per visible column, a free SQL
// expression, and the XML text under which its rows are saved.
#include "filter.h"

#include "core/core.h"
#include "db/dataset.h"
#include "formsmsg.h"
#include "framegrid.h"
#include "frlodflt.h"
#include "frsavflt.h"
#include "queryslots.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDomDocument>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QToolBar>

namespace {

// Builds a grid's filter rows and turns the entries into a condition text, or into XML and back.
// Conditions, Values and Labels share the row index, and the upper edits of ranges follow in
// Values past the last row. A condition's kind is its position in ConditionItems, and the combo,
// the XML and conditionText all use that number. BuildRows has to run before the other methods
// have rows to work on. Each change of a condition passes through cbOnChange, which adds or
// removes the upper edit, and OK closes the dialog only when CheckRanges passes.
const QStringList ConditionItems = {QStringLiteral("равно"),    QStringLiteral("не равно"),
                                    QStringLiteral("меньше"),   QStringLiteral("больше"),
                                    QStringLiteral("пусто"),    QStringLiteral("не пусто"),
                                    QStringLiteral("содержит"), QStringLiteral("диапазон")};
// The range must stay the last item: BuildRows cuts the list at this position for text columns, so
// an item placed after it would be missing there.
constexpr int RangeKind = 7;
constexpr int RowHeight = 22;
// Marks a drag as coming from a field label, so that eventFilter can turn away other drags; the
// data is the label's index as decimal digits.
const QString LabelMime = QStringLiteral("application/x-tarv-filter-field");

QLabel *strip(const QString &text, QWidget *parent, int height) {
    auto *l = new QLabel(text, parent);
    l->setFixedHeight(height);
    // Without the fill, the window colour set in the palette below would not be painted.
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, p.color(QPalette::Dark));
    p.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(p);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

} // namespace

// Lays out the dialog without rows. BuildRows later fills the box layouts of Panel4 and Panel13
// and casts to their types, so these must stay vertical box layouts.
TscrFilter::TscrFilter(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("scrFilter"));
    setWindowTitle(QStringLiteral("Фильтр"));
    resize(630, 464);

    ToolBar = new QToolBar(this);
    Save = ToolBar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton),
                              QStringLiteral("Сохранить"));
    Save->setToolTip(QStringLiteral("Сохранить фильтр"));
    Load = ToolBar->addAction(style()->standardIcon(QStyle::SP_DialogOpenButton),
                              QStringLiteral("Загрузить"));
    Load->setToolTip(QStringLiteral("Загрузить фильтр"));
    ToolBar->addSeparator();
    Clear = ToolBar->addAction(QStringLiteral("Очистить "));
    Clear->setToolTip(QStringLiteral("Очистить фильтр"));
    connect(Save, &QAction::triggered, this, [this] {
        // An exception must not travel out of a slot into Qt's event loop, so a failed save ends
        // as a message; loading does the same, which also covers the errors applyXml throws.
        try {
            SaveExecute();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    connect(Load, &QAction::triggered, this, [this] {
        try {
            LoadExecute();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    connect(Clear, &QAction::triggered, this, &TscrFilter::ClearExecute);

    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setWidgetResizable(true);
    auto *splitter = new QSplitter(Qt::Horizontal);
    Panel4 = new QWidget;
    Panel4->setObjectName(QStringLiteral("Panel4"));
    auto *labels = new QVBoxLayout(Panel4);
    labels->setContentsMargins(0, 0, 0, 0);
    labels->setSpacing(0);
    labels->addWidget(strip(QStringLiteral("  Поля"), Panel4, 20));
    // The strip and this gap are repeated on the values side so that each label stays level with
    // its row. Together they make the 40 pixels from which BuildRows starts HeaderHeight.
    labels->addSpacing(20);
    labels->addStretch(1);
    auto *panel5 = new QWidget;
    auto *values = new QVBoxLayout(panel5);
    values->setContentsMargins(0, 0, 0, 0);
    values->setSpacing(0);
    values->addWidget(strip(QStringLiteral("  Значения"), panel5, 20));
    values->addSpacing(20);
    Panel13 = new QWidget(panel5);
    Panel13->setObjectName(QStringLiteral("Panel13"));
    auto *rows = new QVBoxLayout(Panel13);
    rows->setContentsMargins(13, 0, 13, 0);
    rows->setSpacing(0);
    values->addWidget(Panel13);
    values->addStretch(1);
    splitter->addWidget(Panel4);
    splitter->addWidget(panel5);
    splitter->setSizes({241, 389});
    ScrollBox1->setWidget(splitter);

    auto *sqlLabel = new QLabel(QStringLiteral("Выражение SQL :"), this);
    sqlLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setAcceptDrops(true);
    // The filter sees drags before the line edit does and so replaces its own handling of dropped
    // data.
    Edit1->installEventFilter(this);
    auto *sqlRow = new QHBoxLayout;
    sqlRow->addWidget(sqlLabel);
    sqlRow->addWidget(Edit1, 1);

    auto *ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setObjectName(QStringLiteral("Button3"));
    ok->setDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("О&тмена"), this);
    connect(ok, &QPushButton::clicked, this, &TscrFilter::Button3Click);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto *lay = new QVBoxLayout(this);
    lay->setMenuBar(ToolBar);
    lay->addWidget(ScrollBox1, 1);
    lay->addLayout(sqlRow);
    lay->addLayout(buttons);
}

// The combo's object name, set from the field name in BuildRows. It is also the row's element name
// in the XML and the stem of its edits' names.
QString TscrFilter::rowName(int row) const {
    return Conditions[row]->objectName();
}

// The label without padding: the hint a value edit has when its row is not a range.
QString TscrFilter::valueHint(int row) const {
    return Conditions[row]->toolTip().trimmed();
}

// Adds one row for each visible field and none when the grid has no data set. Rows from an earlier
// call are not removed, so a second call would append to them.
void TscrFilter::BuildRows(TFGrid *grid, const QString &listKey, const QString &userName) {
    grid_ = grid;
    ListKey = listKey;
    UserName = userName;
    HeaderHeight = 40;
    auto *labels = qobject_cast<QVBoxLayout *>(Panel4->layout());
    auto *rows = qobject_cast<QVBoxLayout *>(Panel13->layout());
    db::DataSet *ds = grid->dataSet();
    // every condition box as wide as its longest condition ("диапазон"), at least 80 pixels
    QComboBox probe;
    probe.addItems(ConditionItems);
    const int conditionWidth = qMax(80, probe.sizeHint().width());
    for (int i = 0; ds && i < ds->fieldCount(); ++i) {
        if (!grid->isFieldVisible(i))
            continue;
        // The name becomes an XML element name, where # is not allowed: DOC# is saved as DOC_.
        const QString name = ds->fieldName(i).replace(QLatin1Char('#'), QLatin1Char('_'));
        const QString label = grid->displayLabel(i);
        auto *row = new QWidget(Panel13);
        row->setFixedHeight(RowHeight);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(10);
        auto *c = new QComboBox(row);
        c->setObjectName(name);
        // The field index, which differs from the row index once a column is hidden: with field 1
        // hidden, field 2 sits in row 1. conditionText needs the field index.
        c->setProperty("tag", i);
        c->setFixedWidth(conditionWidth);
        c->setToolTip(label);
        const TFGrid::ColumnKind kind = grid->columnKind(i);
        const bool ranged = kind != TFGrid::ColumnKind::Text;
        // Text columns get kinds 0 to 6, without the range.
        c->addItems(ranged ? ConditionItems : ConditionItems.mid(0, RangeKind));
        c->setCurrentIndex(0);
        auto *e = new QLineEdit(row);
        e->setObjectName(name + QStringLiteral("Edit"));
        e->setProperty("tag", i);
        e->setToolTip(label.trimmed());
        h->addWidget(c);
        h->addWidget(e, 1);
        rows->addWidget(row);
        // Connected after the items are filled, so the initial selection does not run cbOnChange
        // for a row not yet listed in Conditions.
        connect(c, &QComboBox::currentIndexChanged, this, [this, c] { cbOnChange(c); });
        Conditions.append(c);
        Values.append(e);

        auto *l = new QLabel(label + QStringLiteral(":   "), Panel4);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setFixedHeight(RowHeight);
        // More than a hint: Edit1DragDrop reads the unchanged field name from here.
        l->setToolTip(ds->fieldName(i));
        l->installEventFilter(this);
        // The last layout item is the stretch; inserting before it keeps the labels at the top.
        labels->insertWidget(labels->count() - 1, l);
        Labels.append(l);
        // Three visible columns give 40 + 3 * 22 = 106.
        HeaderHeight += RowHeight;
    }
}

QLineEdit *TscrFilter::upperEdit(int row) const {
    if (row < 0 || row >= rowCount())
        return nullptr;
    // Looked up by name because the upper edits stand in Values in the order the ranges were
    // chosen, not in row order.
    return Panel13->findChild<QLineEdit *>(rowName(row) + QStringLiteral("EditR"));
}

// Brings a row's edits in line with its condition. Repeating the call without a change adds no
// second upper edit, so applyXml can call it after the signal has already done so.
void TscrFilter::cbOnChange(QComboBox *c) {
    const int row = rowOf(c);
    if (row < 0)
        return;
    QLineEdit *e = Values[row];
    QLineEdit *upper = upperEdit(row);
    // Compared by text, so a combo with no selection, whose text is empty, counts as no range.
    if (c->currentText() == ConditionItems[RangeKind]) {
        if (upper)
            return;
        upper = new QLineEdit(e->parentWidget());
        upper->setObjectName(rowName(row) + QStringLiteral("EditR"));
        // The upper bound starts as a copy of the lower one, so a single value already entered
        // gives a complete range.
        upper->setText(e->text());
        upper->setToolTip(e->toolTip() + QStringLiteral(" по"));
        e->setToolTip(e->toolTip() + QStringLiteral(" c"));
        static_cast<QHBoxLayout *>(e->parentWidget()->layout())->addWidget(upper, 1);
        QWidget::setTabOrder(e, upper);
        // Appending keeps positions below rowCount() for the rows' own edits; an insertion would
        // shift them against Conditions.
        Values.append(upper);
        return;
    }
    if (upper) {
        // Taken off the list before the deletion, or Values would keep a dangling pointer.
        Values.removeOne(upper);
        delete upper;
    }
    e->setToolTip(valueHint(row));
}

// Stops at the first range row with a missing bound and names its column. A bound of spaces counts
// as missing: 5 with a blank upper edit is refused.
bool TscrFilter::CheckRanges() {
    for (int row = 0; row < rowCount(); ++row) {
        if (Conditions[row]->currentText() != ConditionItems[RangeKind])
            continue;
        const QLineEdit *upper = upperEdit(row);
        if (!Values[row]->text().trimmed().isEmpty() && upper && !upper->text().trimmed().isEmpty())
            continue;
        forms::Box(QStringLiteral("Для поля '") + Conditions[row]->toolTip() +
                       QStringLiteral("' должны быть заданы оба значения!"),
                   QStringLiteral("Неверное значение"), forms::BoxOk | forms::BoxWarning);
        return false;
    }
    return true;
}

void TscrFilter::Button3Click() {
    if (CheckRanges())
        accept();
}

void TscrFilter::ClearExecute() {
    for (int row = 0; row < rowCount(); ++row) {
        Conditions[row]->setCurrentIndex(0); // removes the upper edit of a range row
        Values[row]->clear();
        Values[row]->setToolTip(valueHint(row));
    }
    // The next save or load dialog is then prepared with an empty name.
    LastFilterName.clear();
}

// Writes each row, filled or not. A range on AMOUNT from 5 to 10 becomes an AMOUNT element with
// Condition 7, Value 5 and ValueR 10.
QString TscrFilter::filterXml() const {
    QDomDocument doc;
    doc.appendChild(
        doc.createProcessingInstruction(QStringLiteral("xml"), QStringLiteral("version=\"1.0\"")));
    QDomElement root = doc.createElement(QStringLiteral("Filter"));
    doc.appendChild(root);
    auto textElement = [&doc](QDomElement &parent, const QString &name, const QString &text) {
        QDomElement e = doc.createElement(name);
        // Going through a text node leaves it to the DOM to escape characters such as < and & in a
        // value.
        e.appendChild(doc.createTextNode(text));
        parent.appendChild(e);
    };
    for (int row = 0; row < rowCount(); ++row) {
        QDomElement r = doc.createElement(rowName(row));
        const int kind = Conditions[row]->currentIndex();
        textElement(r, QStringLiteral("Condition"), QString::number(kind));
        textElement(r, QStringLiteral("Value"), Values[row]->text().trimmed());
        if (kind == RangeKind) {
            const QLineEdit *upper = upperEdit(row);
            textElement(r, QStringLiteral("ValueR"), upper ? upper->text().trimmed() : QString());
        }
        root.appendChild(r);
    }
    if (!Edit1->text().isEmpty()) {
        QDomElement sql = doc.createElement(QStringLiteral("SQL"));
        textElement(sql, QStringLiteral("Value"), Edit1->text().trimmed());
        root.appendChild(sql);
    }
    return doc.toString();
}

// Returns false only for well-formed XML with another root element. Broken XML and a Condition
// that is not a number throw AppError instead.
bool TscrFilter::applyXml(const QString &xml) {
    QDomDocument doc;
    QString error;
    int line = 0, column = 0;
    if (!doc.setContent(xml, &error, &line, &column))
        throw AppError(
            QStringLiteral("%1 (строка %2, позиция %3)").arg(error).arg(line).arg(column));
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("Filter")) {
        forms::Box(QStringLiteral("Неправильный формат фильтра."), QStringLiteral("Фильтр"),
                   forms::BoxOk | forms::BoxWarning);
        return false;
    }
    for (int row = 0; row < rowCount(); ++row) {
        const QDomElement r = root.firstChildElement(rowName(row));
        // An unmentioned row gets kind 0 with an empty value, which conditionText skips. Reading
        // children of a null element is harmless and gives empty text.
        int kind = 0;
        if (!r.isNull()) {
            const QString text = r.firstChildElement(QStringLiteral("Condition")).text();
            bool ok = false;
            kind = text.trimmed().toInt(&ok);
            if (!ok)
                throw AppError(QStringLiteral("'%1' - неверное целое значение").arg(text));
        }
        // A row the saved filter does not mention is left without a condition.
        QComboBox *c = Conditions[row];
        // A saved range on a text column arrives as 7 where the combo has 7 items, so 7 < 7 fails
        // and the row is left without a selection.
        c->setCurrentIndex(kind >= 0 && kind < c->count() ? kind : -1);
        // setCurrentIndex signals only a real change, so the row is settled here in either case.
        // This has to happen before the bounds are set, since the upper edit must exist by then.
        cbOnChange(c);
        Values[row]->setText(r.firstChildElement(QStringLiteral("Value")).text());
        if (QLineEdit *upper = upperEdit(row))
            upper->setText(r.firstChildElement(QStringLiteral("ValueR")).text());
    }
    const QDomElement sql = root.firstChildElement(QStringLiteral("SQL"));
    if (!sql.isNull())
        Edit1->setText(sql.firstChildElement(QStringLiteral("Value")).text());
    return true;
}

// Joins the filled rows and the free line with AND; the result is empty when there are none. The
// rows must come from the same grid, because their tags are its field indexes.
QString TscrFilter::conditionText(TFGrid *grid) const {
    QString condition;
    auto join = [&condition](const QString &part) {
        if (!condition.isEmpty())
            condition += QStringLiteral(" AND ");
        condition += part;
    };
    for (int row = 0; row < rowCount(); ++row) {
        // Kinds 4 and 5 test for empty and not empty and need no value; with the other kinds an
        // empty edit means the column is not filtered.
        const int kind = Conditions[row]->currentIndex();
        const QString value = Values[row]->text();
        // A row left without a kind (a saved range on a column that offers none) would give
        // a condition without an operator: it takes no part.
        if (kind < 0 || (value.isEmpty() && kind != 4 && kind != 5))
            continue;
        const QLineEdit *upper = upperEdit(row);
        // The row number keeps the bind names apart: row 0 passes FILTERVAR0, row 1 FILTERVAR1.
        join(grid->filter()->conditionPart(Conditions[row]->property("tag").toInt(), kind, value,
                                           upper ? upper->text() : QString(),
                                           QStringLiteral("FILTERVAR") + QString::number(row)));
    }
    // The free line in brackets: an OR in it narrows the rows' conditions, not widens them.
    if (!Edit1->text().isEmpty())
        join(QLatin1Char('(') + Edit1->text() + QLatin1Char(')'));
    return condition;
}

// Does nothing without a data set or while a range lacks a bound, so no incomplete range reaches
// the saved text.
void TscrFilter::SaveExecute() {
    if (!CheckRanges() || !grid_ || !grid_->dataSet())
        return;
    TfrmSavFlt dlg(grid_->dataSet()->session(), this);
    dlg.Prepare(UserName, ListKey, 0, true, LastFilterName, filterXml());
    dlg.exec();
    // Kept so that the next save or load dialog starts from this name.
    LastFilterName = dlg.FilterName;
}

void TscrFilter::LoadExecute() {
    if (!grid_ || !grid_->dataSet())
        return;
    TfrmLoaFlt dlg(grid_->dataSet()->session(), this);
    dlg.Prepare(UserName, ListKey, LastFilterName);
    dlg.exec();
    LastFilterName = dlg.CurrentName;
    // An empty text means nothing was picked, and the rows stay as they are.
    if (!dlg.PickedXml.isEmpty())
        applyXml(dlg.PickedXml);
}

void TscrFilter::Edit1DragDrop(QLabel *label) {
    // Also catches the null that Labels.value gives for an index outside the list.
    if (!Labels.contains(label))
        return;
    // The column as a condition of this list names it (PAYM.AMOUNT in a list with a filter slot).
    const QString sql = grid_ && grid_->dataSet() ? grid_->dataSet()->sql() : QString();
    Edit1->setText(Edit1->text() + QLatin1Char(' ') + FilterColumnName(label->toolTip(), sql));
}

// Starts a drag when a field label is pressed and handles its drop on the free line. Returning
// true keeps the event from the widget's own handler.
bool TscrFilter::eventFilter(QObject *o, QEvent *e) {
    auto *label = qobject_cast<QLabel *>(o);
    if (label && Labels.contains(label) && e->type() == QEvent::MouseButtonPress) {
        // The drag takes ownership of the mime data, and Qt deletes the drag itself once it has
        // ended, so neither is deleted here.
        auto *drag = new QDrag(label);
        auto *mime = new QMimeData;
        mime->setData(LabelMime, QByteArray::number(Labels.indexOf(label)));
        drag->setMimeData(mime);
        drag->exec(Qt::CopyAction);
        return true;
    }
    if (o == Edit1 && (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove)) {
        // QDragEnterEvent derives from QDragMoveEvent, so the cast holds for both event types.
        auto *d = static_cast<QDragMoveEvent *>(e);
        if (!d->mimeData()->hasFormat(LabelMime))
            return true; // only field labels may be dropped here
        d->acceptProposedAction();
        return true;
    }
    if (o == Edit1 && e->type() == QEvent::Drop) {
        auto *d = static_cast<QDropEvent *>(e);
        if (!d->mimeData()->hasFormat(LabelMime))
            return true;
        Edit1DragDrop(Labels.value(d->mimeData()->data(LabelMime).toInt()));
        d->acceptProposedAction();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

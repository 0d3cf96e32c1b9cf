// The document card: containers of the form's group items, one editor and label per shown field,
// read-only rules of the edit modes, caption, status panel and the window's size.
#include "frmaket.h"

#include "admin/admin.h"
#include "db/dataset.h"
#include "documents.h"
#include "forms/forms.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

constexpr int ReadOnlyColor = 0xC0C0C0;
constexpr int StatusPanelHeight = 48;

// A colour stored as 0xBBGGRR.
QColor windowsColor(int c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

void paint(QWidget *w, int color) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, windowsColor(color));
    p.setColor(QPalette::Window, windowsColor(color));
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

void setReadOnly(QWidget *w) {
    if (auto *e = qobject_cast<QLineEdit *>(w))
        e->setReadOnly(true);
    else if (auto *m = qobject_cast<QPlainTextEdit *>(w))
        m->setReadOnly(true);
    else if (auto *c = qobject_cast<QCheckBox *>(w))
        c->setAttribute(Qt::WA_TransparentForMouseEvents);
    paint(w, ReadOnlyColor);
    w->setFocusPolicy(Qt::NoFocus);
}

QString controlText(QWidget *w) {
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *m = qobject_cast<QPlainTextEdit *>(w))
        return m->toPlainText();
    return QStringLiteral("x");
}

} // namespace

TfrmMaket::TfrmMaket(TDoc *doc, int editMode, QWidget *parent)
    : QDialog(parent), doc_(doc), editMode_(editMode) {
    setObjectName(QStringLiteral("frmMaket"));
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    pn_ = new QScrollArea(this);
    pn_->setObjectName(QStringLiteral("pn"));
    pn_->setFrameShape(QFrame::NoFrame);
    box->addWidget(pn_, 1);
    panel3_ = new QWidget(this);
    panel3_->setObjectName(QStringLiteral("Panel3"));
    panel3_->setFixedHeight(StatusPanelHeight);
    lbDC_ = new QLabel(QStringLiteral("Деб"), panel3_);
    lbDC_->setObjectName(QStringLiteral("lbDC"));
    lbDC_->setGeometry(640, 8, 25, 13);
    lbInf_ = new QLabel(QStringLiteral("Инф."), panel3_);
    lbInf_->setObjectName(QStringLiteral("lbInf"));
    lbInf_->setGeometry(664, 8, 25, 13);
    box->addWidget(panel3_);
}

TNode *TfrmMaket::FindGroupItem(TElem *tree, int id) {
    if (!tree || !tree->Children)
        return nullptr;
    for (auto &child : *tree->Children) {
        auto *node = static_cast<TNode *>(child.get());
        if (node->ID_NGROUPITEM == id)
            return node;
        if (TNode *found = FindGroupItem(node, id))
            return found;
    }
    return nullptr;
}

void TfrmMaket::BuildGroupItem(TNode *item, QWidget *parent, QTabWidget *&slot) {
    item->CardValue1 = 0; // the chosen flag of a choice group
    item->Container = nullptr;
    auto geometry = [item](QWidget *w) {
        if (item->LEFT || item->TOP)
            w->move(item->LEFT ? item->LEFT : w->x(), item->TOP ? item->TOP : w->y());
        w->resize(item->WIDTH ? item->WIDTH : w->width(),
                  item->HEIGHT ? item->HEIGHT : w->height());
    };
    if (item->TYP == 1) {
        auto *panel = new QFrame(parent);
        panel->setFrameShape(QFrame::StyledPanel);
        geometry(panel);
        item->Container = panel;
    } else if (item->TYP == 2) {
        if (!slot) {
            slot = new QTabWidget(parent);
            slot->setGeometry(parent->rect());
        }
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        auto *inner = new QWidget;
        scroll->setWidget(inner);
        scroll->setWidgetResizable(false);
        inner->resize(2000, 2000);
        slot->addTab(scroll, item->NAME);
        item->Container = inner;
    } else if (item->TYP >= 3 && item->TYP <= 7 && item->TYP != 6) {
        auto *group = new QGroupBox(item->NAME, parent);
        geometry(group);
        item->Container = group;
    }
    if (item->Container)
        item->Container->show();
    QTabWidget *own = nullptr;
    if (item->Children && item->Container)
        for (auto &child : *item->Children)
            BuildGroupItem(static_cast<TNode *>(child.get()), item->Container, own);
}

void TfrmMaket::BuildLayout() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The earlier layout goes with its field area (labels included).
    labels_.clear();
    firstEditable_ = nullptr;
    area_ = new QWidget;
    area_->setObjectName(QStringLiteral("pnArea"));
    pn_->setWidget(area_); // deletes the earlier area
    paint(area_, doc_->BackColor ? doc_->BackColor
                                 : (area_->palette().color(QPalette::Button).rgb() & 0xFFFFFF));
    area_->resize(4000, 4000);

    TTree *tree = doc_->Layout.get();
    if (tree) {
        QTabWidget *slot = nullptr;
        if (tree->Children)
            for (auto &child : *tree->Children)
                BuildGroupItem(static_cast<TNode *>(child.get()), area_, slot);
    }

    if (doc_->IsNew)
        setWindowTitle(doc_->Caption + QStringLiteral(" (Новый)"));
    else if (doc_->NodeId != 0 && doc_->NodePaymentId != 0)
        setWindowTitle(QStringLiteral("%1 / %2  ").arg(doc_->NodeId).arg(doc_->NodePaymentId) +
                       doc_->Caption);
    else
        setWindowTitle(doc_->Caption);

    minLeft_ = INT_MAX, minTop_ = INT_MAX, maxRight_ = 0, maxBottom_ = 0;
    auto widen = [this](const QRect &r) {
        minLeft_ = std::min(minLeft_, r.left());
        minTop_ = std::min(minTop_, r.top());
        maxRight_ = std::max(maxRight_, r.x() + r.width() + 5);
        maxBottom_ = std::max(maxBottom_, r.y() + r.height() + 5);
    };

    bool docReadOnly = true;
    if (editMode_ == 1)
        docReadOnly = HasRight(doc_->EditRightId) == 0;
    else if (editMode_ == 2)
        docReadOnly = false;

    db::DataSet *ds = doc_->DataSet.get();
    for (auto &fp : doc_->Fields) {
        Field *f = fp.get();
        if (!f->IsVisible)
            continue;
        bool readOnly = docReadOnly;
        if (f->IsCalc)
            readOnly = true;
        else if (editMode_ == 2) {
            if (f->IsEdit == 0)
                readOnly = true;
            else if (f->IsEdit == 1)
                readOnly = false;
            else if (f->IsEdit == 2)
                readOnly = HasRight(f->ID_SRIGHT) == 0;
            else
                readOnly = false;
        }
        const QString column = doc_->DataFieldOf(*f);
        const QVariant value = ds && ds->fieldIndex(column) >= 0 ? ds->value(column) : QVariant();

        QWidget *container = area_;
        TNode *item = (f->ID_NGROUPITEM && tree) ? FindGroupItem(tree, f->ID_NGROUPITEM) : nullptr;
        if (item && item->Container)
            container = item->Container;

        QWidget *control = nullptr;
        if (f->typefield == 11 || f->typefield == 13) {
            auto *memo = new QPlainTextEdit(container);
            memo->setPlainText(value.toString());
            control = memo;
        } else if (f->typefield == 8) {
            auto *check = new QCheckBox(container);
            check->setChecked(value.toString() == QLatin1String("1"));
            control = check;
        } else {
            auto *edit = new TEditTyped(container);
            edit->setText(value.toString());
            if (!f->Mask.isEmpty()) {
                QString mask = f->Mask;
                mask.remove(0, mask.startsWith(QLatin1Char('!')) ? 1 : 0);
                const qsizetype semi = mask.indexOf(QLatin1Char(';'));
                const QString body = semi < 0 ? mask : mask.left(semi);
                QString blank = QStringLiteral("_");
                const QStringList parts = mask.split(QLatin1Char(';'));
                if (parts.size() > 2 && !parts[2].isEmpty())
                    blank = parts[2];
                QString qt = body;
                qt.replace(QLatin1Char('9'), QLatin1Char('0'));
                edit->setInputMask(qt + QLatin1Char(';') + blank);
                edit->setText(value.toString());
            }
            if (f->Lkp && !f->Lkp->Fields.empty())
                edit->setButtonStyle(TEditTyped::bsEllipsis);
            else if (f->IsLkp && !f->lkpFile.isEmpty() && !f->lkpProc.isEmpty())
                edit->setButtonStyle(TEditTyped::bsEllipsis);
            if (!readOnly && (f->IsLkpOnly || f->IsRef))
                edit->setReadOnly(true);
            control = edit;
        }
        control->setObjectName(f->column());
        if (f->Font.pointSize() > 0)
            control->setFont(f->Font);
        if (f->cColor)
            paint(control, f->cColor);
        if (readOnly)
            setReadOnly(control);
        f->Control = control;
        control->setProperty("field", QVariant::fromValue(static_cast<void *>(f)));
        control->move(f->Left, f->Top);
        control->resize(f->Width ? f->Width : control->sizeHint().width(),
                        f->Height ? f->Height : control->sizeHint().height());
        control->show();
        if (!readOnly && !firstEditable_)
            firstEditable_ = control;
        const bool boxed =
            qobject_cast<QFrame *>(container) != nullptr || qobject_cast<QGroupBox *>(container);
        if (!boxed)
            widen(control->geometry());

        QLabel *label = nullptr;
        if (!f->TEXT.isEmpty() && f->IsTextUp != 2) {
            label = new QLabel(f->TEXT, container);
            label->setProperty("Tag", -1);
            if (doc_->Font.pointSize() > 0)
                label->setFont(doc_->Font);
            label->adjustSize();
            if (f->IsTextUp != 0)
                label->move(control->x(), control->y() - label->height() - 2);
            else
                label->move(control->x() - label->width() - 5, control->y() + 4);
            label->show();
            labels_ << label;
            if (!boxed)
                widen(label->geometry());
        }
        if (item && item->TYP == 7) {
            if (label && f->IsTextUp == 0)
                label->move(label->x() - 17, label->y());
            auto *radio = new QRadioButton(container);
            radio->setObjectName(f->column() + QStringLiteral("_choice"));
            radio->setGeometry(f->Left - 16, f->Top, 15, radio->sizeHint().height());
            radio->setEnabled(!readOnly);
            radio->show();
            if (item->CardValue1 || (!doc_->IsNew && controlText(control).isEmpty())) {
                if (!qobject_cast<QCheckBox *>(control))
                    setReadOnly(control);
            } else {
                radio->setChecked(true);
                item->CardValue1 = 1;
            }
        }
    }

    panel3_->setVisible(doc_->IsPayment);
    if (doc_->IsPayment) {
        lbInf_->setVisible(doc_->IsInf);
        lbDC_->setVisible(doc_->IsDC);
    }

    if (tree) {
        minTop_ = std::min(minTop_, tree->MinTop);
        minLeft_ = std::min(minLeft_, tree->MinLeft);
        maxBottom_ = std::max(maxBottom_, tree->Bottom);
        maxRight_ = std::max(maxRight_, tree->Right);
    }
    if (minLeft_ == INT_MAX)
        minLeft_ = 0;
    if (minTop_ == INT_MAX)
        minTop_ = 0;
    area_->resize(maxRight_, maxBottom_);
    int height = doc_->CardHeight
                     ? doc_->CardHeight
                     : maxBottom_ + minTop_ + (doc_->IsPayment ? StatusPanelHeight : 0);
    height += 35;
    int width = doc_->CardWidth ? doc_->CardWidth : maxRight_ + minLeft_;
    if (doc_->IsPayment)
        width = std::max(width, lbInf_->x() + lbInf_->width() + 5);
    if (QScreen *screen = QApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        height = std::min(height, avail.height());
        width = std::min(width, avail.width());
    }
    resize(width, height);
    QApplication::restoreOverrideCursor();
}

int TfrmMaket::Show(TDoc *doc, bool editMode) {
    auto *card = new TfrmMaket(doc, editMode ? 1 : 0);
    card->setAttribute(Qt::WA_DeleteOnClose);
    doc->Card = card;
    card->BuildLayout();
    card->show();
    return 0;
}

int TfrmMaket::ShowModal(TDoc *doc, bool editMode, const QString &, const QString &) {
    TfrmMaket card(doc, editMode ? 1 : 0);
    doc->Card = &card;
    card.BuildLayout();
    card.exec();
    doc->Card = nullptr;
    return card.result_;
}

void InstallDocumentCard() {
    auto &links = documentCardLinks();
    links.showCard = &TfrmMaket::Show;
    links.showCardModal = &TfrmMaket::ShowModal;
}

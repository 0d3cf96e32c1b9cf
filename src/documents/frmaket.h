// TfrmMaket: the document card, its field area laid out at run time from the document's form.
#pragma once

#include <QDialog>
#include <QString>

class TDoc;
class TNode;
class TElem;
class QScrollArea;
class QTabWidget;
class QWidget;
class QLabel;

class TfrmMaket : public QDialog {
    Q_OBJECT
public:
    // editMode: 0 read-only, 1 editable with the document's edit right, 2 per field.
    TfrmMaket(TDoc *doc, int editMode, QWidget *parent = nullptr);

    // Throws away the earlier layout and lays the card out for its document and edit mode.
    void BuildLayout();
    void BuildGroupItem(TNode *item, QWidget *parent, QTabWidget *&slot);
    static TNode *FindGroupItem(TElem *tree, int id);

    TDoc *document() const { return doc_; }
    QWidget *fieldArea() const { return area_; }
    QWidget *firstEditable() const { return firstEditable_; }
    QWidget *statusPanel() const { return panel3_; }

    // Shows the document's card: modeless, or modal answering 0, 1 (next) or 2 (back).
    static int Show(TDoc *doc, bool editMode);
    static int ShowModal(TDoc *doc, bool editMode, const QString &nextCaption,
                         const QString &backCaption);

private:
    void place(QWidget *w, QWidget *container);
    TDoc *doc_;
    int editMode_;
    QScrollArea *pn_ = nullptr;
    QWidget *area_ = nullptr;
    QWidget *panel3_ = nullptr;
    QLabel *lbInf_ = nullptr;
    QLabel *lbDC_ = nullptr;
    QWidget *firstEditable_ = nullptr;
    QList<QLabel *> labels_;
    int minLeft_ = 0, minTop_ = 0, maxRight_ = 0, maxBottom_ = 0;
    int result_ = 0;
};

// Fills the document object's card entry points with this card.
void InstallDocumentCard();

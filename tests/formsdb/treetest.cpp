// The tree frame over a hierarchical query: parents and children in depth-first order.
#include "db/ddl.h"
#include "listfixture.h"

#include <QTreeWidget>

namespace {

// Checks a tree widget filled from a self-referencing table: how nodes nest, which node a key
// finds, and what a confirmed or cancelled delete leaves behind. The set-up stores six rows in a
// table of its own, opens a hierarchical query over them and tells the tree which columns hold
// key, parent, text and level. No nodes are requested there, so a test must trigger the build
// itself before it looks at nodes.
class TreeFrame : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<testdb::TestDatabase>();
        s_ = db_->open();
        db::applyDdl(
            *s_,
            QStringLiteral(
                "CREATE TABLE TREEROWS (ID NUMBER NOT NULL, PARENT NUMBER, NAME VARCHAR2(40),\n"
                "  VERSIONREC NUMBER DEFAULT 1, PRIMARY KEY (ID));\n"));
        // 1 Банк (2 Отделы (3 Касса), 4 Филиалы), 5 Клиенты (6 Юрлица); ids out of tree order.
        const QList<std::tuple<int, int, const char *>> rows = {
            {5, 0, "Клиенты"}, {1, 0, "Банк"},  {4, 1, "Филиалы"},
            {2, 1, "Отделы"},  {3, 2, "Касса"}, {6, 5, "Юрлица"}};
        // The rows go in with children ahead of some parents' siblings, so a tree built in
        // insertion order would fail the shape checks.
        for (const auto &[id, parent, name] : rows) {
            db::Query q(
                *s_, QStringLiteral("insert into TREEROWS (ID, PARENT, NAME) values (:I, :P, :N)"));
            q.bind(QStringLiteral("I"), id);
            // A parent of 0 in the list marks a root and is stored as null; no row has ID 0.
            q.bind(QStringLiteral("P"), parent == 0 ? QVariant() : QVariant(parent));
            q.bind(QStringLiteral("N"), QString::fromUtf8(name));
            q.execute();
        }
        s_->commit();
        ds_ = new db::DataSet(*s_, &tree_);
        ds_->setSql(HierarchyQuery(QStringLiteral("TREEROWS"), QStringLiteral("ID"),
                                   QStringLiteral("PARENT")));
        ds_->open();
        tree_.DataSet = ds_;
        tree_.KeyField = QStringLiteral("ID");
        tree_.ParentField = QStringLiteral("PARENT");
        tree_.TextField = QStringLiteral("NAME");
        tree_.LevelField = QStringLiteral("LEVEL");
    }

    // The tree as text: each node's name indented by two blanks per level.
    QStringList shape() {
        QStringList out;
        // The iterator visits a node before its children, so the list comes out in depth-first
        // order.
        for (QTreeWidgetItemIterator it(tree_.TView); *it; ++it) {
            int depth = 0;
            // Depth is the number of ancestors: Касса has Отделы and Банк above it, giving 2 and
            // four blanks.
            for (QTreeWidgetItem *p = (*it)->parent(); p; p = p->parent())
                ++depth;
            out << QString(depth * 2, QLatin1Char(' ')) + (*it)->text(0);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the tree goes before the session and the session
    // before the database.
    std::unique_ptr<testdb::TestDatabase> db_;
    std::unique_ptr<db::Session> s_;
    TFTree tree_;
    db::DataSet *ds_ = nullptr;
};

TEST_F(TreeFrame, BuildsParentsBeforeChildrenDepthFirst) {
    tree_.RefrechExecute();
    EXPECT_EQ(shape(),
              (QStringList{"Банк", "  Отделы", "    Касса", "  Филиалы", "Клиенты", "  Юрлица"}));
    // The level drops from 3 to 2 (Филиалы) and from 2 to 1 (Клиенты) correctly.
    EXPECT_EQ(tree_.FindNode(4)->parent()->text(0), QStringLiteral("Банк"));
    EXPECT_EQ(tree_.FindNode(5)->parent(), nullptr);
    EXPECT_EQ(tree_.FindNode(0), nullptr);
    EXPECT_EQ(tree_.FindNode(1)->data(0, Qt::UserRole + 1).toInt(), 11);
    EXPECT_EQ(tree_.FindNode(3)->data(0, Qt::UserRole + 1).toInt(), 10);
    // Selecting a node positions the data set on its row.
    tree_.TView->setCurrentItem(tree_.FindNode(4));
    EXPECT_EQ(ds_->value(ds_->currentRow(), ds_->fieldIndex(QStringLiteral("NAME"))).toString(),
              QStringLiteral("Филиалы"));
}

TEST_F(TreeFrame, RebuildAndFindKeepsTheFoundRootLast) {
    // No refresh comes first: this call builds the nodes as well as finding one. The branch of key
    // 1 then stands after Клиенты, with its inner order unchanged.
    QTreeWidgetItem *found = tree_.RebuildAndFind(1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text(0), QStringLiteral("Банк"));
    EXPECT_EQ(shape(),
              (QStringList{"Клиенты", "  Юрлица", "Банк", "  Отделы", "    Касса", "  Филиалы"}));
    EXPECT_EQ(tree_.RebuildAndFind(99), nullptr);
}

TEST_F(TreeFrame, DeleteRemovesRowAndNode) {
    BoxRecorder boxes;
    tree_.setUpdateTable(QStringLiteral("TREEROWS"), QStringLiteral("ID"),
                         QStringLiteral("VERSIONREC"));
    tree_.RefrechExecute();
    tree_.TView->setCurrentItem(tree_.FindNode(6));
    // The hook reads the answer when a box is shown, so one recorder can serve both the refusal
    // and the consent.
    boxes.answer = forms::AnswerCancel;
    tree_.DeletteExecute();
    EXPECT_NE(tree_.FindNode(6), nullptr);
    boxes.answer = forms::AnswerOk;
    tree_.DeletteExecute();
    EXPECT_EQ(tree_.FindNode(6), nullptr);
    // Counting in the table shows that the row went too, not just its node.
    db::Query q(*s_);
    EXPECT_EQ(q.scalar(QStringLiteral("select count(*) from TREEROWS where ID = 6")).toInt(), 0);
}

} // namespace

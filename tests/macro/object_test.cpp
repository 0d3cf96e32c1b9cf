// The macro object interface: provider objects with their reference count and description,
// providers, and objects as macros use them.
#include "macrofixture.h"

#include "macro/kavobject.h"
#include "macro/vclkav.h"

namespace {

// Two small provider objects exercise the macro object interface from both sides: the tests call
// it directly, through the function table and Describe, and a macro uses it through New. TBag
// answers by name and builds its description from its member names, while TFixed hands out a
// constant one. The destructor of TBag raises this counter, which is how the tests see when the
// last reference is gone; a test that relies on it sets it to 0 first.
int BagsDestroyed = 0;

// A self-describing property bag with the members A and B and one method Twice.
class TBag : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "TBag";
    static constexpr bool DescribesItself = true;
    TBag() : KavProviderObject(&KavProvider<TBag>::table(), "TBag") {}
    ~TBag() override { ++BagsDestroyed; }

    int32_t GetPropByName(const char *name, KavValue *value) override {
        // The answer 1 marks the name as a method, as against 0 for a property whose value was
        // filled in and -1 for an unknown name. The value is left untouched in this case.
        if (qstrcmp(name, "Twice") == 0)
            return 1;
        const int i = index(name);
        if (i < 0)
            return -1;
        kav().ValueSet(value, KAV_INTEGER, &values[i]);
        return 0;
    }
    int32_t SetPropByName(const char *name, KavValue *value) override {
        const int i = index(name);
        // A value of another type is refused like an unknown name, and the stored number stays as
        // it was.
        if (i < 0 || value->type != KAV_INTEGER)
            return -1;
        values[i] = value->u.i;
        return 0;
    }
    int32_t CallMethodByName(const char *name, int32_t *id) override {
        if (qstrcmp(name, "Twice") != 0)
            return -1;
        *id = 0;
        // The first argument of a method is parameter 1, whereas the plain function IsAsc finds
        // its first argument at 0. With b:Twice(21) this returns 42.
        vclkav::returnInt(2 * vclkav::intOf(1));
        return 0;
    }

    // The position is the one index() gives, 0 for A and 1 for B.
    int32_t values[2] = {0, 0};

protected:
    // The position in this list becomes the property's id in the description, so the order has to
    // agree with index(). Twice is left out, and the summary accordingly counts no methods.
    QList<QByteArray> memberNames() const override { return {"A", "B"}; }

private:
    // The comparison is exact, so "a" is unknown here even though the provider's name is matched
    // without regard to case.
    static int index(const char *name) {
        return qstrcmp(name, "A") == 0 ? 0 : qstrcmp(name, "B") == 0 ? 1 : -1;
    }
};

// A constant description: one read-only property P (id 0) and two methods (ids 0 and 1).
class TFixed : public KavProviderObject {
public:
    TFixed() : KavProviderObject(&KavProvider<TBag>::table(), "TFixed") {}

protected:
    const KavDescription *constantDescription() const override {
        // The description is returned by pointer and points on into these arrays, so they are
        // static and outlive the call.
        static KavDescEntry property[] = {{"P", 0, 0, 1, 0, 0}};
        static KavDescEntry methods[] = {{"M0", 0, 0, 0, 0, 0}, {"M1", 1, 0, 0, 0, 0}};
        static KavDescGroup groups[] = {{1, property}, {2, methods}};
        // The first pair gives the property groups and the second the method groups, one group of
        // each.
        static const KavDescription d{1, &groups[0], 1, &groups[1]};
        return &d;
    }
};

void KavIsAsc() {
    // A failed cast gives null, for an object of another class as well as for a plain number, so
    // both answer false.
    vclkav::returnBool(KavCastArgument(0, "TKavAscArray", true) != nullptr);
}

void registerBag() {
    KavProvider<TBag>::registerProvider();
    vclkav::addProc(KAV_BOOL, "IsAsc", KavIsAsc);
}

KavDescMember member(KavProviderObject &o, int message, int number, int id = 0) {
    KavDescMember a{};
    a.number = number;
    a.id = id;
    // A kind preset to a value the tests do not expect shows that Describe really wrote the field.
    a.kind = 0xEE;
    EXPECT_EQ(o.Describe(message, &a), 0) << message << " " << number;
    return a;
}

} // namespace

class KavObjectTest : public MacroTest {};

TEST_F(KavObjectTest, ReferenceCountAndProviderCreation) {
    BagsDestroyed = 0;
    // The new object starts with one reference, which belongs to the caller.
    KavObject *obj = KavProvider<TBag>::create(0, "tbag");
    ASSERT_NE(obj, nullptr) << "the provider name is compared without regard to case";
    EXPECT_EQ(KavProvider<TBag>::create(0, "TOther"), nullptr);
    EXPECT_EQ(KavProviderObject::from(obj)->refCount(), 1);
    EXPECT_STREQ(obj->table->ClassName(obj), "TBag");
    EXPECT_EQ(obj->table->TableOf(obj), obj->table);
    EXPECT_EQ(obj->table->Fixed14(obj), -1);
    EXPECT_EQ(obj->table->AddRef(obj), 2);
    EXPECT_EQ(obj->table->Release(obj), 1);
    EXPECT_EQ(BagsDestroyed, 0);
    // The count went 1, 2, 1 and now 0, which destroys the object; obj must not be used after this
    // line.
    EXPECT_EQ(obj->table->Release(obj), 0);
    EXPECT_EQ(BagsDestroyed, 1);
}

TEST_F(KavObjectTest, SelfDescriptionNumbersGettersAndSetters) {
    TBag &bag = *static_cast<TBag *>(KavProviderObject::from(KavProvider<TBag>::create(0, "TBag")));
    KavDescSummary summary{};
    ASSERT_EQ(bag.Describe(KAV_DESCRIBE_SUMMARY, &summary), 0);
    EXPECT_EQ(summary.propertyCount, 2);
    EXPECT_EQ(summary.methodCount, 0);
    // A writable property takes two entries, a getter and a setter, so two properties make 4.
    EXPECT_EQ(summary.entryCount, 4);

    const struct {
        int kind, id;
    } byNumber[] = {
        {KAV_DESC_GETTER, 0}, {KAV_DESC_SETTER, 0}, {KAV_DESC_GETTER, 1}, {KAV_DESC_SETTER, 1}};
    // The entries go pairwise by property: number 2 is the getter of B and number 3 its setter,
    // both with id 1.
    for (int n = 0; n < 4; ++n) {
        const KavDescMember a = member(bag, KAV_DESCRIBE_MEMBER, n);
        EXPECT_EQ(a.kind, byNumber[n].kind) << n;
        EXPECT_EQ(a.id, byNumber[n].id) << n;
    }
    KavDescMember beyond{};
    // The numbers run from 0 to 3, so 4 is the first one outside.
    beyond.number = 4;
    EXPECT_EQ(bag.Describe(KAV_DESCRIBE_MEMBER, &beyond), -1);
    EXPECT_STREQ(member(bag, KAV_DESCRIBE_PROPERTY, 1).name, "B");
    EXPECT_EQ(member(bag, KAV_DESCRIBE_PROPERTY, 1).kind, KAV_DESC_PROPERTY_READWRITE);
    EXPECT_EQ(member(bag, KAV_DESCRIBE_MEMBER_BY_ID, 0, 1).kind, KAV_DESC_PROPERTY_RW);
    EXPECT_EQ(bag.Describe(999, &beyond), -1);
    // The bag was created with one reference, and giving it back destroys it.
    bag.Release();
}

TEST_F(KavObjectTest, ConstantDescriptionNumbersMethodsFirst) {
    // The object lives on the stack, so its reference count must not be brought to 0 with Release.
    TFixed fixed;
    KavDescSummary summary{};
    ASSERT_EQ(fixed.Describe(KAV_DESCRIBE_SUMMARY, &summary), 0);
    EXPECT_EQ(summary.entryCount, 3) << "two methods and one read-only property";
    EXPECT_EQ(member(fixed, KAV_DESCRIBE_MEMBER, 1).kind, KAV_DESC_METHOD);
    // M1 has id 1 in its own group; the one property shifts it to 1 + 1 = 2, which keeps method
    // ids apart from property ids. Id 0 therefore leads to P below, and id 2 back to M1.
    EXPECT_EQ(member(fixed, KAV_DESCRIBE_MEMBER, 1).id, 2) << "raised by the property count";
    EXPECT_EQ(member(fixed, KAV_DESCRIBE_MEMBER, 2).kind, KAV_DESC_GETTER);
    EXPECT_EQ(member(fixed, KAV_DESCRIBE_PROPERTY, 0).kind, KAV_DESC_PROPERTY_READONLY);
    EXPECT_EQ(member(fixed, KAV_DESCRIBE_MEMBER_BY_ID, 0, 0).kind, KAV_DESC_GETTER);
    EXPECT_STREQ(member(fixed, KAV_DESCRIBE_MEMBER_BY_ID, 0, 2).name, "M1");
}

TEST_F(KavObjectTest, ProviderInitWritesDescribeIntoTheTable) {
    // The table is shared by all objects of the provider, so the entry is emptied to prove that
    // init fills it; init also puts it back for the objects made later.
    KavProvider<TBag>::table().Describe = nullptr;
    int32_t result = -1;
    KavProvider<TBag>::init(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(KavProvider<TBag>::table().Describe, &KavProviderObject::describeThunk);
}

TEST_F(KavObjectTest, MacrosUseProviderObjectsAndCastStaticOnes) {
    // The registrar has to be in place before the module runs, since New("tbag") and IsAsc are
    // known to macros only through it.
    AddBuiltinRegistrar(901, registerBag);
    BagsDestroyed = 0;
    // Reading an unknown property gives nil, but assigning one raises an error, as SetPropByName
    // answers -1 for C. IsAsc(b) is false because the bag is an object of another class.
    writeModule("OBJ.MAC", QStringLiteral(R"(
function Main()
  local b = New("tbag")
  b.A = 5
  assert(b.A == 5 and b.B == 0 and b:Twice(21) == 42)
  assert(not pcall(function() b.C = 1 end), "an unknown property refuses")
  assert(b.C == nil)
  assert(IsAsc(TAscArray()) and not IsAsc(b) and not IsAsc(5))
  return true
end
)"));
    EXPECT_TRUE(RunMacro(QStringLiteral("OBJ"), QStringLiteral("Main")))
        << AccumulatedEngineErrors().toStdString();
    // The cached module still holds the object after Main has returned; clearing the cache drops
    // it, and the counter must then show exactly one destroyed bag.
    KavCache->Clear();
    EXPECT_EQ(BagsDestroyed, 1) << "the macro's object is released with its module";
}

import QtQuick
import QtTest
import Veyra.Widgets

Item {
    id: root
    width: 400
    height: 300

    Component { id: tooltipComponent; TooltipText {} }
    Component { id: usageComponent; SubscriptionInfoView { width: 300 } }
    Component { id: emojiComponent; EmojiText { width: 300 } }
    Component { id: fadeComponent; FadeThroughBox {} }
    Component { id: first; Text { objectName: "first"; text: "first" } }
    Component { id: second; Text { objectName: "second"; text: "second" } }

    TestCase {
        name: "WidgetsTexts"
        when: windowShown

        function test_tooltipOnlyWhenCut() {
            const fitting = createTemporaryObject(tooltipComponent, root, {text: "Fits"})
            verify(!fitting.cut)
            mouseMove(fitting, 5, 5)
            wait(700)
            verify(!fitting.tooltipShown)

            const text = "A label far too long for the forty pixels it gets"
            const cut = createTemporaryObject(tooltipComponent, root, {text: text, width: 40, y: 100})
            verify(cut.cut)
            mouseMove(cut, 5, 5)
            tryVerify(function () { return cut.tooltipShown }, 3000)
            compare(cut.tooltipText, text)
        }

        function test_usageView() {
            const empty = createTemporaryObject(usageComponent, root,
                {info: {upload: 5, download: 5, total: 0, expire: 0}})
            verify(!empty.visible)
            compare(empty.implicitHeight, 0)
            const none = createTemporaryObject(usageComponent, root)
            verify(!none.visible)

            const gib = 1073741824
            const view = createTemporaryObject(usageComponent, root,
                {info: {upload: gib, download: gib / 2, total: 10 * gib, expire: 0}})
            verify(view.visible)
            compare(findChild(view, "usageLine").text, "1.5 GB / 10 GB · " + Texts.infiniteTime)
            fuzzyCompare(view.line.progress, 0.15, 1e-9)
            compare(view.implicitHeight, 6 + 8 + findChild(view, "usageLine").implicitHeight + 4)
        }

        function test_emojiSpans() {
            compare(Emoji.spans("🇨🇳 abc 🇺🇸").map(s => s.emoji), [true, false, true])
            compare(Emoji.spans("a1#").length, 1)
            const view = createTemporaryObject(emojiComponent, root, {text: "hi 🇨🇳"})
            verify(view.implicitHeight > 0)
        }

        function test_fadeThroughSwitches() {
            const box = createTemporaryObject(fadeComponent, root, {sourceComponent: first})
            compare(box.item.objectName, "first")
            box.sourceComponent = second
            compare(box.item.objectName, "second")
            tryVerify(function () { return box.item.opacity === 1 && box.item.parent.opacity === 1 }, 2000)
            tryVerify(function () { return findChild(box, "first") === null }, 2000)
        }
    }
}

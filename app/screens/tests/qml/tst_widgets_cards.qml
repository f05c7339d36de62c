import QtQuick
import QtTest
import Veyra.Widgets

Item {
    id: root
    width: 400
    height: 400

    Component {
        id: cardComponent
        CommonCard {
            width: 200
            height: 100
            Text { text: "content" }
        }
    }
    Component {
        id: tileComponent
        ColorSchemeTile {}
    }

    TestCase {
        name: "WidgetsCards"
        when: windowShown

        function sameColor(a, b, msg) {
            compare(Qt.colorEqual(a, b), true, msg + ": " + a + " vs " + b)
        }

        function test_colorsByState() {
            const card = createTemporaryObject(cardComponent, root, {selected: true})
            sameColor(card.shownBackground, Theme.secondaryContainer, "selected background")
            sameColor(card.shownBorder, Theme.primary, "selected border")
            card.selected = false
            sameColor(card.shownBackground, Theme.surfaceContainer, "unselected background")
            const b = Theme.onSurface
            sameColor(card.shownBorder, Qt.rgba(b.r, b.g, b.b, 0.15), "unselected border")
            card.backgroundColor = "red"
            sameColor(card.shownBackground, "red", "override")
        }

        function test_clickNeedsAnAction() {
            const card = createTemporaryObject(cardComponent, root)
            const clicks = createTemporaryObject(signalSpyComponent, root, {target: card, signalName: "clicked"})
            mouseClick(card)
            compare(clicks.count, 0)
            compare(card.pressed, false)
            compare(card.Accessible.role, Accessible.Grouping)

            let presses = 0
            card.pressAction = function () { presses++ }
            mouseClick(card)
            compare(presses, 1)
            compare(clicks.count, 1)
            compare(card.Accessible.role, Accessible.Button)
        }

        function test_selectWidgetOnlyWhileSelected() {
            const card = createTemporaryObject(cardComponent, root,
                {selectWidget: badgeComponent, pressAction: function () {}})
            compare(findChild(card, "badge"), null)
            card.selected = true
            verify(findChild(card, "badge") !== null)
        }

        function test_headerShowsInfo() {
            const card = createTemporaryObject(cardComponent, root,
                {infoLabel: "Traffic usage", infoIcon: Icons.glyph(0xE1B3)})
            verify(card.hasInfo)
            verify(card.implicitHeight > 40)
        }

        function test_tileWithoutColourFollowsTheDefaultAccent() {
            const tile = createTemporaryObject(tileComponent, root)
            verify(findChild(tile, "systemColourIcon").visible)
            sameColor(tile.tilePrimary, Theme.schemeColor("#FF1976D2", "primary"), "primary")
            const seeded = createTemporaryObject(tileComponent, root, {seed: "#FF4CAF50"})
            verify(!findChild(seeded, "systemColourIcon").visible)
            sameColor(seeded.tilePrimary, Theme.schemeColor("#FF4CAF50", "primary"), "seeded primary")
            // the tile's card draws in its own scheme
            seeded.selected = true
            sameColor(seeded.shownBackground, Theme.schemeColor("#FF4CAF50", "secondaryContainer"), "tile card")
        }

        function test_chipActions() {
            let presses = 0
            const action = createTemporaryObject(chipComponent, root,
                {label: "Upload", pressAction: function () { presses++ }})
            mouseClick(action)
            compare(presses, 1)
            const del = createTemporaryObject(chipComponent, root,
                {label: "Remove", y: 60, type: CommonChip.Delete, pressAction: function () { presses++ }})
            mouseClick(del, 10, del.height / 2)
            compare(presses, 1)
            mouseClick(findChild(del, "chipDelete"))
            compare(presses, 2)
        }
    }

    Component { id: signalSpyComponent; SignalSpy {} }
    Component { id: badgeComponent; SelectBadge { objectName: "badge" } }
    Component { id: chipComponent; CommonChip {} }
}

import QtQuick
import QtTest
import Veyra.Widgets
import Veyra.Screens

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: sheetComponent
        ProxiesStyleSheet { width: 420 }
    }

    TestCase {
        name: "ProxiesStyleSheet"
        when: windowShown

        function init() {
            ProxiesFixture.setStyle("tab", "none", "shrink", "standard")
        }
        function section(sheet, key) { return findChild(sheet, "styleSection_" + key) }
        function option(sheet, field, value) {
            const loader = findChild(sheet, "styleOption_" + field + "_" + value)
            verify(loader && loader.item, field + " " + value)
            return loader.item
        }
        function shown(sheet) {
            return ["style", "sort", "layout", "size", "iconStyle"].filter(k => section(sheet, k).visible)
        }

        function test_theIconStyleSectionOnlyWithTheListStyle() {
            const sheet = createTemporaryObject(sheetComponent, top)
            sheet.style.choose("iconStyle", "icon")
            compare(shown(sheet), ["style", "sort", "layout", "size"])
            mouseClick(option(sheet, "type", "list"))
            compare(sheet.style.type, "list")
            compare(shown(sheet), ["style", "sort", "layout", "size", "iconStyle"])
            verify(option(sheet, "iconStyle", "icon").selected)
            verify(!option(sheet, "iconStyle", "standard").selected)
            sheet.style.choose("iconStyle", "standard")
        }

        function test_optionsInOrderWithTheirLabels() {
            const sheet = createTemporaryObject(sheetComponent, top)
            const labels = (field, values) => values.map(v => option(sheet, field, v).label)
            compare(labels("type", ["tab", "list"]), ["Tab", "List"])
            compare(labels("sortType", ["none", "delay", "name"]), ["Default", "Delay", "Name"])
            compare(labels("layout", ["loose", "standard", "tight"]), ["Loose", "Standard", "Tight"])
            compare(labels("cardType", ["expand", "shrink", "min"]), ["Standard", "Shrink", "Min"])
            compare(labels("iconStyle", ["standard", "none", "icon"]), ["Standard", "None", "Icon"])
            verify(option(sheet, "type", "tab").icon !== "")
        }

        // A tap stores the field; the selected option again keeps it.
        function test_aTapStoresOnlyThatField() {
            const sheet = createTemporaryObject(sheetComponent, top)
            mouseClick(option(sheet, "sortType", "name"))
            compare(sheet.style.sortType, "name")
            compare(sheet.style.type, "tab")
            compare(sheet.style.cardType, "shrink")
            compare(sheet.style.layout, "standard")
            verify(option(sheet, "sortType", "name").selected)
            mouseClick(option(sheet, "sortType", "name"))
            compare(sheet.style.sortType, "name")
            mouseClick(option(sheet, "cardType", "expand"))
            compare(sheet.style.cardType, "expand")
            verify(!option(sheet, "cardType", "shrink").selected)
        }
    }
}

import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import Veyra.Settings
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 420
    height: 1000

    Component { id: theme; ThemePage { width: 420; height: 1000 } }
    Component { id: language; LanguageItem { width: 420 } }

    SettingRows { id: rows }

    TestCase {
        id: test
        name: "SettingsGeneralTheme"
        when: windowShown

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function cleanup() {
            tryVerify(() => item("dialogTitle") === null, 2000)
            rows.setThemeMode("dark")
            rows.setPrimaryColor(0xFF1976D2)
            rows.setPureBlack(false)
            rows.chooseLocale("")
        }
        function item(name) { return Kit.find(T.Overlay.overlay, name) }
        function opened() {
            tryVerify(() => item("dialogTitle") !== null, 2000)
            tryVerify(() => item("dialogBarrier").opacity === 1, 2000)
        }

        function test_layoutAndDefaults() {
            const page = createTemporaryObject(theme, root)
            compare(Kit.find(page, "previewBody").height, 200)
            compare(["system", "light", "dark"].map((m) => Kit.find(page, "mode_" + m).selected), [false, false, true])
            compare(Kit.find(page, "mode_system").height, 64)
            compare(Kit.find(page, "mode_system").label, "Auto")
            const tiles = Kit.find(page, "colorTiles")
            compare(tiles.count, 7)
            compare(tiles.height, 88)
            verify(Kit.find(page, "colorTile1").selected)
            verify(!Kit.find(page, "colorTile0").selected)
            verify(!Kit.find(Kit.find(page, "pureBlackItem"), "rowSwitch").checked)
        }

        function test_choices() {
            const page = createTemporaryObject(theme, root)
            mouseClick(Kit.find(page, "mode_system"))
            compare(rows.themeMode, "system")
            verify(Kit.find(page, "mode_system").selected)
            mouseClick(Kit.find(page, "colorTile0"))
            compare(rows.primaryColor, null)
            verify(Kit.find(page, "colorTile0").selected)
            verify(!Kit.find(page, "colorTile1").selected)
            const tiles = Kit.find(page, "colorTiles")
            tiles.positionViewAtEnd()
            tryVerify(() => Kit.find(page, "colorTile6") !== null)
            mouseClick(Kit.find(page, "colorTile6"))
            compare(rows.primaryColor, 0xFF9C27B0)
        }

        function test_pureBlackSwitch() {
            const page = createTemporaryObject(theme, root)
            mouseClick(Kit.find(page, "pureBlackItem"))
            verify(rows.pureBlack)
            verify(Kit.find(Kit.find(page, "pureBlackItem"), "rowSwitch").checked)
        }

        function test_language() {
            const row = createTemporaryObject(language, root)
            compare(Kit.find(row, "rowSubtitle").text, "Default")
            mouseClick(row)
            opened()
            let options = Kit.findAll(T.Overlay.overlay, "optionRow")
            compare(options.map((r) => Kit.find(r, "rowTitle").text),
                    ["Default", "English", "Japanese", "Russian", "Simplified Chinese"])
            mouseClick(options[4])
            tryVerify(() => item("dialogTitle") === null, 2000)
            compare(rows.locale, "zh_CN")
            mouseClick(row)
            opened()
            options = Kit.findAll(T.Overlay.overlay, "optionRow")
            verify(Kit.find(options[4], "rowRadio").checked)
            mouseClick(root, 4, 4)  // dismissed: kept
            tryVerify(() => item("dialogTitle") === null, 2000)
            compare(rows.locale, "zh_CN")
            mouseClick(row)
            opened()
            mouseClick(Kit.findAll(T.Overlay.overlay, "optionRow")[0])
            tryVerify(() => item("dialogTitle") === null, 2000)
            compare(rows.locale, "")
            compare(Kit.find(row, "rowSubtitle").text, "Default")
        }
    }
}

import QtQuick
import QtTest
import Veyra.Widgets

TestCase {
    name: "Theme"

    function test_rolesAndTexts() {
        verify(Theme.primary !== undefined)
        compare(Texts.localizedText("no-such-key"), "no-such-key")
        verify(Texts.revision > 0)
    }
}
